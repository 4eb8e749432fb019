# SPDX-License-Identifier: MIT
# The library, the tool and the suite built for Debian's arm64 and armhf
# with the cross compilers and the targets' multiarch packages, and run
# under qemu-user (tests/cross/run; the tests it leaves out, with why, are
# in tests/cross/skips). As root it installs the packages that it needs
# itself, so that `make deps` and `make test` stay light. Too long for CI
# (see docs/testing.md for the figures), so `make check` runs it after the
# deep checks, and CI does not.
CROSS_BUILD ?= $(BUILD)-cross
CROSS_ARCHES ?= arm64 armhf

check-cross:
	@set -e; for arch in $(CROSS_ARCHES); do \
		tests/cross/run $$arch $(CROSS_BUILD)/$$arch $(JOBS); done

LONG_CHECK_TARGETS += check-cross
.PHONY: check-cross
