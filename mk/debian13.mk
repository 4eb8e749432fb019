# SPDX-License-Identifier: MIT
# The tree on the next Debian: a cached Debian 13 root (debootstrap from
# the machine's mirror), where the suite is built with gcc and run
# (test_fast_paths included), the tree is built with clang, and the
# packages are built (tests/debian13/run). Too long for CI, so `make
# check` runs it after the deep checks (figures in docs/testing.md).
DEBIAN13_BUILD ?= $(BUILD)-debian13

check-debian13:
	tests/debian13/run $(DEBIAN13_BUILD) $(JOBS)

LONG_CHECK_TARGETS += check-debian13
.PHONY: check-debian13
