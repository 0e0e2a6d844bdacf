#!/usr/bin/env bash
# The one-command demo: from a fresh checkout to webhooks delivered to a local receiver.
# Installs the build dependencies, builds into build/, starts a private RabbitMQ node and a
# local webhook receiver, writes a demo webhooks.yaml in a temporary working directory,
# launches the plugin through webhooks-host, posts a few events, shows the jobs queued, waits
# for the consumer's first cycle (a minute after launch), shows what the receiver got and
# the day-file log lines, quits the plugin and stops everything it started.
# Usage: scripts/demo.sh            (from anywhere inside the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The consumer's first cycle starts this long after the launch, and delivers within seconds.
readonly first_cycle_s=60
readonly delivery_margin_s=20

say() { printf '\n== %s ==\n' "$*"; }

say "installing dependencies"
scripts/install-deps.sh

say "building webhooks and webhooks-host (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build webhooks webhooks-host

work=$(mktemp -d "${TMPDIR:-/tmp}/webhooks-demo.XXXXXX")
receiver_pid=""
host_pid=""
rabbit_dir=""
cleanup() {
  set +e
  exec 3>&-
  if [ -n "$host_pid" ]; then
    # Closing the tool's input makes it quit the plugin; wait for that, then make sure.
    for _ in $(seq 1 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.2; done
    kill "$host_pid" 2>/dev/null
    wait "$host_pid" 2>/dev/null
  fi
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  [ -n "$rabbit_dir" ] && "$root/scripts/rabbitmq-node.sh" stop "$rabbit_dir"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "starting a private RabbitMQ node"
eval "$(scripts/rabbitmq-node.sh start)"
rabbit_dir=$WEBHOOKS_TEST_RABBITMQ_DIR
echo "broker: $WEBHOOKS_TEST_AMQP_HOSTPORT"

say "starting a webhook receiver on 127.0.0.1"
python3 -u scripts/webhook-receiver.py 0 "$work/receiver.port" >"$work/receiver.log" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 50); do [ -s "$work/receiver.port" ] && break; sleep 0.1; done
[ -s "$work/receiver.port" ] || { echo "the receiver did not start"; cat "$work/receiver.log"; exit 1; }
port=$(cat "$work/receiver.port")
echo "receiver: http://127.0.0.1:$port/"

say "demo configuration ($work/webhooks.yaml)"
cat >"$work/webhooks.yaml" <<YAML
targets:
  - endpoint: http://127.0.0.1:$port/orders
    expectCode: 200
    headers:
      Content-Type: application/json
      X-Demo: webhooks
    events: [alta, baja]
  - endpoint: http://127.0.0.1:$port/audit
    expectCode: 200
    events: [baja]
rabbitmq:
  user: guest
  pass: guest
  url: $WEBHOOKS_TEST_AMQP_HOSTPORT
YAML
cat "$work/webhooks.yaml"

say "launching the plugin through webhooks-host"
# The tool reads events on descriptor 3 until the demo closes it, then quits the plugin.
mkfifo "$work/events"
(cd "$work" && exec "$root/build/webhooks-host" --dir "$work" events \
  <"$work/events" >"$work/results.log" 2>"$work/host.log") &
host_pid=$!
exec 3>"$work/events"
launched=$(date +%s)

say "posting 3 events (alta 17, baja 18, modificacion 19)"
# A tool that did not start has closed its input: writes then fail instead of ending the demo.
trap '' PIPE
{
  echo '{"type":"alta","id":17,"body":{"pedido":17,"total":120.5}}'
  echo '{"type":"baja","id":18,"body":{"pedido":18}}'
  echo '{"type":"modificacion","id":19,"body":{"pedido":19}}'
} >&3 2>/dev/null || true
for _ in $(seq 1 100); do
  [ "$(wc -l <"$work/results.log")" -ge 3 ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/results.log"
if [ "$(wc -l <"$work/results.log")" -lt 3 ]; then
  echo "webhooks-host did not answer:"; cat "$work/host.log"; exit 1
fi
echo "(modificacion has no subscribed target: no job; alta -> 1 job, baja -> 2 jobs)"

say "jobs waiting on the queue eventos_webhooks"
scripts/rabbitmq-node.sh ctl "$rabbit_dir" list_queues name messages

say "waiting for the consumer's first cycle ($first_cycle_s s after launch)"
deadline=$((launched + first_cycle_s + delivery_margin_s))
while :; do
  now=$(date +%s)
  got=$(grep -c '^receiver: POST' "$work/receiver.log" || true)
  [ "$got" -ge 3 ] && break
  [ "$now" -ge "$deadline" ] && break
  left=$((launched + first_cycle_s - now))
  [ "$left" -lt 0 ] && left=0
  printf '\r  %3ds to the first cycle, %d of 3 webhooks received ' "$left" "$got"
  sleep 1
done
printf '\n'

say "what the receiver got"
grep '^receiver: ' "$work/receiver.log" | grep -v 'listening on' || echo "(nothing yet)"

say "jobs left on the queue"
scripts/rabbitmq-node.sh ctl "$rabbit_dir" list_queues name messages

say "day-file logs ($work/logs)"
for f in "$work"/logs/*.log; do
  [ -e "$f" ] || continue
  echo "--- $(basename "$f")"
  tr -d '\r' <"$f"
done

say "quitting the plugin"
exec 3>&-
status=0
wait "$host_pid" || status=$?
host_pid=""
echo "webhooks-host exited with status $status; its standard error:"
cat "$work/host.log"
got=$(grep -c '^receiver: POST' "$work/receiver.log" || true)
if [ "$got" -ge 3 ] && [ "$status" -eq 0 ]; then
  say "demo done: 3 webhooks delivered"
else
  say "demo incomplete: $got of 3 webhooks delivered (status $status)"
  exit 1
fi
