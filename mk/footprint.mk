# SPDX-License-Identifier: MIT
# The footprint of the machine's build held against docs/footprint.md: the
# stripped library, the resident memory of a minimal device, the memory of
# each reading thread, the stack of the deepest read. A figure more than
# 20% over the written one fails. The cross builds check their libraries'
# sizes the same way (check-cross).
check-footprint: all
	tests/footprint/run $(BUILD) $(shell uname -m)

CHECK_TARGETS += check-footprint
.PHONY: check-footprint
