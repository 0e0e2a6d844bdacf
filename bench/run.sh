#!/usr/bin/env bash
# Runs every benchmark (bench/*_bench.cpp) three times and prints one table: the median of each
# figure of ours beside the median of its floor measured in the same runs (the bare library or
# raw transport doing the same work) and the ratio of the medians, ours/floor, of the time per
# operation (1.00 = as fast as the floor).
# The last columns carry the counters a benchmark reports (latency percentiles, items or bytes
# per second) for ours and for the floor.
# Builds the `bench` target into build/ and starts a private RabbitMQ node for the benches
# that need one (stopped on exit).
# Usage: bench/run.sh [MIN_TIME_SECONDS [RUNS]]  (defaults 0.3 and 3; benches may set longer
#                                                 minimums)
set -euo pipefail
cd "$(dirname "$0")/.."
min_time=${1:-0.3}
repeats=${2:-3}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build webhooks bench  # the RPC bench drives the real executable

out=$(mktemp -d "${TMPDIR:-/tmp}/webhooks-bench.XXXXXX")
rabbit_dir=""
cleanup() {
  [ -n "$rabbit_dir" ] && scripts/rabbitmq-node.sh stop "$rabbit_dir" || true
  rm -rf "$out"
}
trap cleanup EXIT
if ! node_env=$(scripts/rabbitmq-node.sh start); then
  echo "the RabbitMQ node did not start" >&2
  exit 1
fi
eval "$node_env"
rabbit_dir=$WEBHOOKS_TEST_RABBITMQ_DIR

# A benchmark that fails (a non-zero exit, or a figure it skipped with an error) fails the run:
# the table is still printed, without the failed figures.
failed=0
for exe in build/*_bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  for run in $(seq 1 "$repeats"); do
    echo "running $name ($run of $repeats)" >&2
    "$exe" --benchmark_min_time="$min_time" --benchmark_format=json \
      --benchmark_out="$out/$name.$run.json" --benchmark_out_format=json >/dev/null \
      2>"$out/$name.err" ||
      { echo "$name failed:" >&2; cat "$out/$name.err" >&2; failed=1; break; }
  done
done

status=0
python3 - "$out" <<'PY' || status=$?
import glob, json, os, sys

# Which benchmark is the floor of which figure of ours: a name prefix of ours -> of its floor
# (the rest of the name, such as an argument, must match).
FLOORS = [
    ("BM_DeliverMessage", "BM_BareCurlLoop"),
    # Signing and metrics are opt-in; their floors are the same work with them off.
    ("BM_SignedDelivery1KiB", "BM_UnsignedDelivery1KiB"),
    ("BM_DrainWithMetrics", "BM_DrainWithoutMetrics"),
    # Publishing waits for the broker's confirm; its floor does too. The unconfirmed loop shows
    # what confirms cost.
    ("BM_SendMessage", "BM_BareLibraryConnectPerJobConfirmed"),
    ("BM_SendMessage", "BM_BareLibraryConnectPerJob"),
    ("BM_SendMessage", "BM_PersistentConnection"),
    ("BM_MuxBulk", "BM_RawBulk"),
    ("BM_MuxEcho100", "BM_RawEcho100"),
    ("BM_CallRoundTrip", "BM_RawUnixSocketRoundTripTwoProcesses"),
    ("BM_InProcessSocketPairRoundTrip", "BM_RawUnixSocketRoundTrip"),
    # The multiplexed round trip runs the same in-process RPC call over a stream; its floor is
    # that call over the bare socket pair, not a raw echo.
    ("BM_InProcessMuxRoundTrip", "BM_InProcessSocketPairRoundTrip"),
    # Draining preloaded jobs to a local endpoint, first POST to last, default settings.
    ("BM_DrainDefault", "BM_BareDrainLoop"),
    ("BM_SharedPublisher", "BM_BareConfirmedChannel"),
    # Over TLS (rabbitmq.tls), beside the same over plain AMQP: the goal is at least 0.9x.
    ("BM_TlsSharedPublisher", "BM_SharedPublisher"),
    ("BM_TlsDrainDefault", "BM_DrainDefault"),
    # Per job over TLS (a TLS handshake per job) beside per job over plain AMQP: measured only.
    ("BM_TlsSendMessage", "BM_SendMessage"),
    ("BM_SharedPublisherWithoutLogs", "BM_BareConfirmedChannel"),
    # 16 host calls at once through one plugin (items/s summed over the callers), beside the bare
    # channel confirming one message at a time.
    ("BM_SharedPublisher16Callers", "BM_BareConfirmedChannel"),
    # Publishing through the real executable (a host call that publishes one job) with each
    # publisher mode, beside the bare library doing that mode's broker work.
    ("BM_ExecutablePublishPerJob", "BM_BareLibraryConnectPerJobConfirmed"),
    ("BM_ExecutablePublishShared", "BM_BareConfirmedChannel"),
    # Not a floor: the healthy jobs' p99 behind failing ones, queued retries beside inline ones
    # (each iteration's time is its p99).
    ("BM_HeadOfLineQueuedRetries", "BM_HeadOfLineInlineRetries"),
    # BM_DrainSlowEndpoint/<workers> has no measured floor: its ideal (workers / 50 ms) is
    # in its counters.
    # A healthy target's p99 (publish to POST) beside a limited target's backlog, beside the
    # same healthy jobs alone (each repetition's time is its p99).
    ("BM_HealthyBesideLimited", "BM_HealthyAlone"),
    # Draining through the plugin's consumer to a signed target, beside the same unsigned.
    ("BM_SignedDelivery", "BM_UnsignedDelivery"),
    # BM_LimitedTarget20Jobs has no measured floor: the time its rate and in-flight limits
    # allow is computed, in its counters (floor_s, ratio_to_floor), with the attempts the
    # plugin was asked for and how many of them deferred a job to a delay queue.
    # One ordered target drained with one worker, beside the same target unordered (the goal:
    # a time ratio of at most 1.25, i.e. at least 0.8x the default's rate).
    ("BM_OrderedOneTargetDrain", "BM_DefaultOneTargetDrain"),
    # BM_Ordered32Targets' floor is its ideal (32 workers / 50 ms), in its counters with the
    # share of it reached (the goal: at least 90 %); the same jobs unordered are a reference.
    ("BM_Ordered32Targets", "BM_Unordered32Targets"),
    # An unordered target's p99 (publish to POST) beside an ordered target whose heads fail,
    # beside the same jobs next to a healthy ordered target and alone (each repetition's time
    # is its p99; the goal: unchanged).
    ("BM_UnorderedBesideFailingOrdered", "BM_UnorderedBesideHealthyOrdered"),
    ("BM_UnorderedBesideFailingOrdered", "BM_UnorderedAlone"),
]
NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
COUNTERS = {"p50_us": "p50 {:.1f} us", "p99_us": "p99 {:.1f} us",
            "items_per_second": "{:,.0f} items/s", "bytes_per_second": "{:.2f} GB/s",
            "ideal_per_second": "ideal {:,.0f}/s", "peak_rss_MiB": "peak RSS {:.1f} MiB",
            "rss_after_10k_MiB": "RSS at 10k {:.1f} MiB",
            "rss_after_100k_MiB": "at 100k {:.1f} MiB", "rss_growth_MiB": "growth {:+.2f} MiB",
            "p50_ms": "p50 {:.1f} ms", "p99_ms": "p99 {:.1f} ms", "floor_s": "floor {:.2f} s",
            "ratio_to_floor": "{:.2f} x floor", "attempts": "{:.0f} attempts",
            "deferrals": "{:.0f} deferred", "share_of_ideal": "{:.1%} of ideal",
            "failed_attempts": "{:.0f} failed attempts"}

import statistics

# name -> the time per operation of each run, and each counter's values.
times, counters, errors = {}, {}, []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    try:
        data = json.load(open(path))
    except ValueError:
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message', 'failed')}")
            continue
        times.setdefault(b["name"], []).append(
            b["real_time"] * NS.get(b.get("time_unit", "ns"), 1))
        for key in COUNTERS:
            if key in b:
                counters.setdefault(b["name"], {}).setdefault(key, []).append(b[key])

# Medians of the runs, and the counters' medians as text.
runs = {name: statistics.median(values) for name, values in times.items()}
extras = {}
for name in runs:
    notes = []
    for key, fmt in COUNTERS.items():
        values = counters.get(name, {}).get(key)
        if values:
            value = statistics.median(values)
            notes.append(fmt.format(value / 1e9 if key == "bytes_per_second" else value))
    runs_text = f"median of {len(times[name])}"
    extras[name] = ", ".join([runs_text] + notes)

def label(name):
    parts = [p for p in name.split("/") if p not in ("real_time", "manual_time")
             and not p.startswith(("min_time:", "iterations:", "repeats:"))]
    return "/".join(parts)

def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.2f} {unit}/op"
    return f"{ns:.0f} ns/op"

rows, used = [], set()
for name in sorted(runs):
    base = name.split("/")[0]
    for ours, floor in FLOORS:
        if base == ours:
            floor_name = floor + name[len(ours):]
            if floor_name not in runs:  # a floor measured once for several figures
                floor_name = next((n for n in runs if n.split("/")[0] == floor), floor_name)
            if floor_name in runs:
                used |= {name, floor_name}
                rows.append((label(name), show(runs[name]),
                             f"{show(runs[floor_name])} ({label(floor_name)})",
                             f"{runs[name] / runs[floor_name]:.2f}", extras[name],
                             extras[floor_name]))
for name in sorted(runs):
    if name not in used:
        rows.append((label(name), show(runs[name]), "-", "-", extras[name], ""))
head = ("figure", "ours", "floor", "ratio", "ours: counters", "floor: counters")
widths = [max(len(r[i]) for r in rows + [head]) for i in range(6)]
for r in [head, tuple("-" * w for w in widths)] + rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
for e in errors:
    print("benchmark failed: " + e, file=sys.stderr)
sys.exit(1 if errors else 0)
PY
if [ "$failed" -ne 0 ] || [ "$status" -ne 0 ]; then
  echo "bench/run.sh: a benchmark failed" >&2
  exit 1
fi
