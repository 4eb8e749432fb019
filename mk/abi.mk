# SPDX-License-Identifier: MIT
# The first interface's ABI is kept: abidiff compares the library, built
# with debug information, with abi/libzorv-0.1.abi, the ABI of the last 0.1
# release. Added symbols are the point of a new version node and pass; any
# other change fails: a symbol gone (abidiff bit 8) or a changed function,
# variable or record of 0.1 (bit 4, once additions are left out), as does
# an abidiff error (bits 1, 2). About 20 seconds.
#
# The baseline was written from that release's own build with
#   abidw --no-corpus-path --no-show-locs --no-comp-dir-path libzorv.so.0.1.0
ABI_BUILD ?= build-abi
ABI_BASELINE := abi/libzorv-0.1.abi

CHECK_TARGETS += check-abi
.PHONY: check-abi

check-abi:
	@scripts/configure $(ABI_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
		  -DZORV_BUILD_TOOLS=OFF -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_FUZZ=OFF \
		  -DZORV_BUILD_EXAMPLES=OFF > /dev/null
	@cmake --build $(ABI_BUILD) -j $(JOBS) --target zorv > /dev/null
	@lib=$(ABI_BUILD)/src/libzorv.so.0; status=0; \
	abidiff --no-added-syms $(ABI_BASELINE) $$lib > $(ABI_BUILD)/abidiff.txt || status=$$?; \
	if [ $$status -ne 0 ]; then cat $(ABI_BUILD)/abidiff.txt; \
		echo "check-abi: the 0.1 interface changed (abidiff status $$status)"; exit 1; fi; \
	added=$$(abidiff $(ABI_BASELINE) $$lib | grep -c '^  \[A\]' || true); \
	echo "check-abi: the 0.1 interface is unchanged; $$added symbols added"
