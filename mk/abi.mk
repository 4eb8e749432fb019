# SPDX-License-Identifier: MIT
# Every released interface is kept: abidiff compares the library, built
# with debug information, with each baseline in abi/ (libzorv-0.1.abi,
# libzorv-0.2.abi, libzorv-0.3.abi: the ABI of the last release of each). Added symbols are
# the point of a new version node and pass; any other change fails: a
# symbol gone (abidiff bit 8) or a changed function, variable or record of
# a released node (bit 4, once additions are left out), as does an abidiff
# error (bits 1, 2).
#
# Each baseline was written from that release's own build with
#   abidw --no-corpus-path --no-show-locs --no-comp-dir-path libzorv.so.0.X.0
ABI_BUILD ?= build-abi
ABI_BASELINES := $(sort $(wildcard abi/libzorv-*.abi))

CHECK_TARGETS += check-abi
.PHONY: check-abi

check-abi:
	@scripts/configure $(ABI_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_TESTS=OFF \
		  -DZORV_BUILD_TOOLS=OFF -DZORV_BUILD_BENCH=OFF -DZORV_BUILD_FUZZ=OFF \
		  -DZORV_BUILD_EXAMPLES=OFF -DZORV_BUILD_PYTHON=OFF > /dev/null
	@cmake --build $(ABI_BUILD) -j $(JOBS) --target zorv > /dev/null
	@lib=$(ABI_BUILD)/src/libzorv.so.0; \
	for base in $(ABI_BASELINES); do \
	  name=$$(basename $$base .abi); status=0; \
	  abidiff --no-added-syms $$base $$lib > $(ABI_BUILD)/abidiff-$$name.txt || status=$$?; \
	  if [ $$status -ne 0 ]; then cat $(ABI_BUILD)/abidiff-$$name.txt; \
	    echo "check-abi: the interface of $$name changed (abidiff status $$status)"; exit 1; fi; \
	  added=$$(abidiff $$base $$lib | grep -c '^  \[A\]' || true); \
	  echo "check-abi: the interface of $$name is unchanged; $$added symbols added"; \
	done
