# SPDX-License-Identifier: MIT
# The installed library as a program outside the project sees it: install
# into a temporary prefix, build the examples against it with pkg-config and
# with find_package(zorv), run them on a private bus.
check-consumer: all
	tests/consumer/run $(BUILD)

CHECK_TARGETS += check-consumer
.PHONY: check-consumer
