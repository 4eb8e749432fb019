# SPDX-License-Identifier: MIT
# The bridge on a 3-node RabbitMQ cluster that the script starts in a
# private bus (skipped without rabbitmq-server): long, since the nodes take
# about 15 s to start and cluster (80 s in all), so not in CI.
.PHONY: check-rabbitmq
check-rabbitmq: all
	@scripts/private-bus tests/bridge/rabbitmq-cluster $(BUILD)/tools/zorv

LONG_CHECK_TARGETS += check-rabbitmq

# The broker failure matrix: kill -9, SIGSTOP then SIGCONT, and a clean stop
# of a broker node and of a bridge, on a 3-node NATS cluster, a bridged
# mosquitto pair and a 3-node RabbitMQ cluster (each skipped where its
# server is not installed), a fresh cluster for every case: about 5
# minutes, so not in CI.
.PHONY: check-bridge-matrix
check-bridge-matrix: all
	@$(BUILD)/tests/bridge/test_bridge_matrix

LONG_CHECK_TARGETS += check-bridge-matrix
