# SPDX-License-Identifier: MIT
# Sends and receives allocate nothing beyond the floor of the same work done
# directly (json-c's own objects and buffers): a short run of the benchmarks
# that compares only allocation counts, exact on any machine. A few seconds.
.PHONY: check-bench
check-bench: all
	@if [ ! -x $(BUILD)/bench/zorv_bench ]; then echo "check-bench: benchmarks not built; skipped"; \
		exit 0; fi; \
	scripts/private-bus $(BUILD)/bench/zorv_bench --allocations-only \
		--benchmark_color=false > $(BUILD)/bench-allocations.txt 2>&1; status=$$?; \
	if [ $$status -eq 77 ]; then echo "check-bench: no private network namespace here; skipped"; \
	elif [ $$status -ne 0 ]; then cat $(BUILD)/bench-allocations.txt; exit $$status; \
	else echo "check-bench: no case allocates more than its floor"; fi

CHECK_TARGETS += check-bench
