# SPDX-License-Identifier: MIT
# A bus of many hosts: 50 devices, each in a network namespace of its own
# on one bridge, all inside a private namespace (root only; skipped
# otherwise).
.PHONY: check-hosts
check-hosts: all
	@tests/hosts/run $(BUILD)/tools/zorv 50 discover4 types4 loss4 known4 rounds4 legacy4 wrongkey4 discover6 types6 bridge2

CHECK_TARGETS += check-hosts

# The fleet's goals, long (250 hosts, 10,000 devices; then 2,000): one
# discover finds and describes them all within 3 s at 2.2 datagrams per
# device, and --expect 2000 with the default wait is done.
.PHONY: check-fleet
check-fleet: all
	@HOSTS_PER_HOST=40 HOSTS_WAIT=3 tests/hosts/run $(BUILD)/tools/zorv 250 fleet4
	@HOSTS_PER_HOST=40 tests/hosts/run $(BUILD)/tools/zorv 50 expect4

LONG_CHECK_TARGETS += check-fleet
