# SPDX-License-Identifier: MIT
# Sends and receives allocate nothing beyond the lower of their floors: a
# send nothing at all, a receive no more than the wire floor (the objects of
# the message it hands over), read one by one or in batches, the small
# message at most its 22 objects, and a forged datagram nothing: a short run
# of the benchmarks that compares only allocation counts, exact on any
# machine.
.PHONY: check-bench
check-bench: all
	@if [ ! -x $(BUILD)/bench/zorv_bench ]; then echo "check-bench: benchmarks not built; skipped"; \
		exit 0; fi; \
	scripts/private-bus $(BUILD)/bench/zorv_bench --allocations-only \
		--benchmark_color=false > $(BUILD)/bench-allocations.txt 2>&1; status=$$?; \
	if [ $$status -eq 77 ]; then echo "check-bench: no private network namespace here; skipped"; \
	elif [ $$status -ne 0 ]; then cat $(BUILD)/bench-allocations.txt; exit $$status; \
	else echo "check-bench: no case allocates more than its ceiling"; fi

CHECK_TARGETS += check-bench

# What `zorv bridge` adds, beside the same message to a plain bus member:
# its own broker and two bridges on a private bus. Long, so not part of check.
BRIDGE_BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
	--benchmark_min_time=0.3
.PHONY: bench-bridge
bench-bridge: configure
	cmake --build $(BUILD) -j $(JOBS) --target zorv_bench_bridge
	scripts/private-bus $(BUILD)/bench/zorv_bench_bridge $(BRIDGE_BENCH_FLAGS)
