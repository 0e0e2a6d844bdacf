#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer, into
# build-fuzz/) and runs each for a short time on a copy of its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 10 s, every target)
# Exit status 0 when no target found a crash, leak or timeout; findings are kept under
# build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true

# Target name and its seed corpus.
declare -A seeds=(
  [message_fuzzer]=fuzz/message_corpus
  [record_decoder_fuzzer]=fuzz/corpus/record
  [mux_frame_fuzzer]=fuzz/corpus/mux_frame
  [config_fuzzer]=fuzz/corpus/config
  [http_decoders_fuzzer]=fuzz/corpus/http_decoders
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(message_fuzzer record_decoder_fuzzer mux_frame_fuzzer config_fuzzer http_decoders_fuzzer)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWEBHOOKS_FUZZ=ON -DWEBHOOKS_SANITIZE=ON >/dev/null
# Every library too, not only what the fuzz targets link: this clang build is where the lock
# annotations (-Wthread-safety) of every folder are checked.
ninja -C build-fuzz all_libraries "${targets[@]}"

status=0
summary=()
for t in "${targets[@]}"; do
  work=build-fuzz/fuzz-run/$t
  findings=build-fuzz/findings/$t
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  [ -d "${seeds[$t]:-}" ] && cp -r "${seeds[$t]}/." "$work/"
  dict=()
  [ "$t" = message_fuzzer ] && [ -f fuzz/message.dict ] && dict=(-dict=fuzz/message.dict)
  echo "== $t: ${seconds}s ==" >&2
  start=$(date +%s)
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/$t" "$work" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
      >"build-fuzz/$t.log" 2>&1; then
    result="no findings"
  else
    result="FOUND a problem (see build-fuzz/$t.log and $findings/)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$t.log" | grep -o '[0-9]*$' || echo "?")
  summary+=("$t: $(($(date +%s) - start))s, $runs runs, $result")
done
printf '%s\n' "${summary[@]}"
exit $status
