# SPDX-License-Identifier: MIT
# A bounded libFuzzer run of each fuzz target, side by side, in a clang
# build of its own (SANITIZER_ENV is that of sanitizers.mk).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := receive forgery json_parse json_write early_refusal double_format view

CHECK_TARGETS += check-fuzz
.PHONY: check-fuzz

check-fuzz:
	@if ! command -v clang++ >/dev/null 2>&1 || \
	   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, long) { return 0; }' | \
	     clang++ -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then \
		echo "check-fuzz: no clang with libFuzzer here; the corpus replay ran with the tests"; \
		exit 0; fi; \
	set -e; \
	CC=clang CXX=clang++ scripts/configure $(FUZZ_BUILD) -DZORV_FUZZ=ON -DZORV_SANITIZE=ON \
		  -DZORV_BUILD_TOOLS=OFF -DZORV_BUILD_BENCH=OFF \
		  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link; \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS)); \
	for t in $(FUZZ_TARGETS); do \
	  work=$(FUZZ_BUILD)/corpus-$$t; rm -rf $$work; mkdir -p $$work fuzz/regressions/$$t; \
	  cp fuzz/corpus/messages/* fuzz/corpus/json_write/* $$work/; \
	  ( $(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) \
	      -dict=fuzz/zorv.dict -max_len=65600 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	      -artifact_prefix=fuzz/regressions/$$t/ $$work \
	      fuzz/corpus/jsontestsuite/test_parsing fuzz/corpus/jsontestsuite/test_transform \
	      fuzz/regressions/$$t > $(FUZZ_BUILD)/fuzz-$$t.log 2>&1; \
	    echo $$? > $(FUZZ_BUILD)/fuzz-$$t.status ) & \
	done; wait; \
	status=0; \
	for t in $(FUZZ_TARGETS); do \
	  rc=$$(cat $(FUZZ_BUILD)/fuzz-$$t.status); \
	  runs=$$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_BUILD)/fuzz-$$t.log); \
	  echo "fuzz_$$t: $${runs:-?} executions in $(FUZZ_SECONDS) s, exit $$rc"; \
	  if [ "$$rc" != 0 ]; then tail -n 60 $(FUZZ_BUILD)/fuzz-$$t.log; \
	    echo "fuzz_$$t: the finding is kept in fuzz/regressions/$$t/; commit it with the fix"; \
	    status=1; fi; \
	done; exit $$status
