# SPDX-License-Identifier: MIT
# The bridge on a 3-node RabbitMQ cluster that the script starts in a
# private bus (skipped without rabbitmq-server): long, since the nodes take
# about 15 s to start and cluster (80 s in all), so not in CI.
.PHONY: check-rabbitmq
check-rabbitmq: all
	@scripts/private-bus tests/bridge/rabbitmq-cluster $(BUILD)/tools/zorv

LONG_CHECK_TARGETS += check-rabbitmq
