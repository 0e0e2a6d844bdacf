#!/usr/bin/env bash
# Runs the job-queue and consumer tests under ThreadSanitizer, against a private RabbitMQ node
# (started and stopped here), and prints what it reports. Not part of the test command: the
# build takes a while on two cores.
# Usage: scripts/tsan.sh [CTEST_REGEX]
set -euo pipefail
cd "$(dirname "$0")/.."
regex=${1:-'RetrySchedule|QueueNames|JobConsumer|RabbitMQTest|JobQueueFaults|BrokerFaultsTest|PrivateNodeFaults'}

scripts/install-deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBHOOKS_TSAN=ON >/dev/null
ninja -C build-tsan jobqueue_unit_tests jobqueue_integration_tests queue_unit_tests webhooks_integration_tests

node_dir=""
root=$(pwd)
# The tests run from build-tsan/: the node is stopped by its full path.
cleanup() { [ -n "$node_dir" ] && "$root/scripts/rabbitmq-node.sh" stop "$node_dir" || true; }
trap cleanup EXIT
node_env=$(scripts/rabbitmq-node.sh start)
eval "$node_env"
node_dir=$WEBHOOKS_TEST_RABBITMQ_DIR

# halt_on_error: the first race fails its test, with both stacks in the output.
cd build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j 2 --timeout 600 -R "$regex"
