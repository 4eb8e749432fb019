# SPDX-License-Identifier: MIT
# Reliability checks of `make check`: the tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the test binaries under valgrind, and a
# bounded libFuzzer run of each fuzz target.
#
# Time on 2 cores, roughly: check-sanitize 3.5 min (a second build and the
# suite), check-valgrind under 1 min, check-fuzz 2 min (a clang build and the
# four targets for FUZZ_SECONDS each, side by side).

ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := receive forgery json_parse json_write

# Halt at the first report; leaks count. abort_on_error stays off so that a
# finding ends the process with an error status that CTest sees.
SANITIZER_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=report_objects=1

VALGRIND = valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \
	--show-leak-kinds=definite,indirect --error-exitcode=1 \
	--suppressions=$(abspath $(BUILD))/valgrind/gtest.supp

# GoogleTest prints a parameter without a printer of its own byte by byte,
# padding included: uninitialised by nature, and no fault of the code tested.
define GTEST_SUPPRESSIONS
{
   gtest-prints-padding-value
   Memcheck:Value8
   ...
   fun:*PrintBytesInObjectTo*
}
{
   gtest-prints-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintBytesInObjectTo*
}
endef
export GTEST_SUPPRESSIONS

CHECK_TARGETS += check-sanitize check-valgrind check-fuzz

.PHONY: check-sanitize check-valgrind check-fuzz

check-sanitize:
	@scripts/configure $(ASAN_BUILD) -DZORV_SANITIZE=ON -DZORV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Each test binary runs once, whole, inside the private bus (it sees that it
# is inside and does not re-run itself); the corpus replays run beside them.
# Every run logs to its own file, shown when it fails.
check-valgrind: all
	@set -e; dir=$(BUILD)/valgrind; rm -rf $$dir; mkdir -p $$dir; \
	echo "$$GTEST_SUPPRESSIONS" > $$dir/gtest.supp; \
	fuzz=fuzz/corpus/jsontestsuite; \
	{ for b in $$(find $(BUILD)/tests -maxdepth 1 -type f -executable -name 'test_*' | sort); do \
	    echo "$$(basename $$b) scripts/private-bus $(VALGRIND) $$b"; done; \
	  for t in $(FUZZ_TARGETS); do r=$(BUILD)/fuzz/fuzz_$${t}_replay; [ -x $$r ] || continue; \
	    echo "fuzz_$${t}_replay $(VALGRIND) $$r $$fuzz/test_parsing $$fuzz/test_transform \
	      fuzz/corpus/messages fuzz/corpus/json_write fuzz/regressions/$$t"; done; } > $$dir/runs; \
	echo "valgrind: $$(wc -l < $$dir/runs) programs"; \
	xargs -P $(JOBS) -L 1 sh -c 'n=$$1; shift; \
	  if timeout 1200 "$$@" > '"$$dir"'/$$n.log 2>&1; then echo "valgrind: $$n clean"; \
	  else echo "valgrind: $$n FAILED"; cat '"$$dir"'/$$n.log; exit 1; fi' sh < $$dir/runs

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
