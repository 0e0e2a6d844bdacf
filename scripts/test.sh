#!/usr/bin/env bash
# The project's test command: installs what is needed, builds, starts the services the
# tests use, and runs every test; then a sanitizer build runs the unit tests again, each
# fuzz target runs for a few seconds, and the Debian package is built and checked.
# Usage: scripts/test.sh            (from anywhere inside the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)

echo "== build (RelWithDebInfo) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$jobs"
# Every benchmark is built (not run), so one that stops compiling fails the test command.
echo "== benchmarks (build only) =="
ninja -C build -j "$jobs" bench

cleanup() {
  if [ -n "${WEBHOOKS_TEST_RABBITMQ_DIR:-}" ]; then
    scripts/rabbitmq-node.sh stop "$WEBHOOKS_TEST_RABBITMQ_DIR" || true
  fi
}
trap cleanup EXIT

echo "== starting a private RabbitMQ node =="
# Prints the export lines for WEBHOOKS_TEST_AMQP_URL and WEBHOOKS_TEST_RABBITMQ_DIR. The
# integration tests need the node: a node that does not start stops the run here (an eval of
# a failed command substitution alone would carry on).
if ! node_env=$(scripts/rabbitmq-node.sh start); then
  echo "the RabbitMQ node did not start" >&2
  exit 1
fi
eval "$node_env"
if [ -z "${WEBHOOKS_TEST_AMQP_URL:-}" ]; then
  echo "the RabbitMQ node did not report its address" >&2
  exit 1
fi

echo "== tests =="
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600)

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), unit tests =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWEBHOOKS_SANITIZE=ON >/dev/null
ninja -C build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j "$jobs" -L unit --timeout 600)

echo "== fuzz targets, a few seconds each (clang, AddressSanitizer + UndefinedBehaviorSanitizer) =="
scripts/fuzz.sh "${WEBHOOKS_FUZZ_SECONDS:-5}"

echo "== Debian package: Release build (build-release/), checked from its installed files =="
scripts/check-package.sh

echo "== all tests passed =="
