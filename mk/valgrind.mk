# SPDX-License-Identifier: MIT
# Every test binary and corpus replay of the build under valgrind's
# memcheck.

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

CHECK_TARGETS += check-valgrind
.PHONY: check-valgrind

# Each test binary runs once, whole, inside the private bus (it sees that it
# is inside and does not re-run itself); the corpus replays run beside them.
# Every run logs to its own file, shown when it fails. Not the broker
# cluster's cases (as in check-sanitize), nor the broker failure matrix,
# which CTest does not run either: minutes of clusters started case after
# case (check-bridge-matrix, a long check), longer still under memcheck.
check-valgrind: all
	@set -e; dir=$(BUILD)/valgrind; rm -rf $$dir; mkdir -p $$dir; \
	echo "$$GTEST_SUPPRESSIONS" > $$dir/gtest.supp; \
	fuzz=fuzz/corpus/jsontestsuite; \
	{ for b in $$(find $(BUILD)/tests -maxdepth 2 -type f -executable -name 'test_*' ! -name test_bridge_nats \
	    ! -name test_bridge_matrix | sort); do \
	    echo "$$(basename $$b) scripts/private-bus $(VALGRIND) $$b"; done; \
	  for t in $(FUZZ_TARGETS); do r=$(BUILD)/fuzz/fuzz_$${t}_replay; [ -x $$r ] || continue; \
	    echo "fuzz_$${t}_replay $(VALGRIND) $$r $$fuzz/test_parsing $$fuzz/test_transform \
	      fuzz/corpus/messages fuzz/corpus/json_write fuzz/regressions/$$t"; done; } > $$dir/runs; \
	echo "valgrind: $$(wc -l < $$dir/runs) programs"; \
	xargs -P $(JOBS) -L 1 sh -c 'n=$$1; shift; \
	  if timeout 1200 "$$@" > '"$$dir"'/$$n.log 2>&1; then echo "valgrind: $$n clean"; \
	  else echo "valgrind: $$n FAILED"; cat '"$$dir"'/$$n.log; exit 1; fi' sh < $$dir/runs
