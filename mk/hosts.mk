# SPDX-License-Identifier: MIT
# A bus of many hosts: 50 devices, each in a network namespace of its own
# on one bridge, all inside a private namespace (root only; skipped
# otherwise).
.PHONY: check-hosts
check-hosts: all
	@tests/hosts/run $(BUILD)/tools/zorv 50 discover4 types4 loss4 known4 rounds4 legacy4 wrongkey4 discover6 types6 bridge2

CHECK_TARGETS += check-hosts
