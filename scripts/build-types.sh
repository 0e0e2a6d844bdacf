#!/usr/bin/env bash
# Builds every standard CMake build type (Debug, Release, RelWithDebInfo, MinSizeRel) with
# GCC and with clang, warnings as errors, each into build-types/<compiler>-<type>/, and
# prints one result line per combination. Not part of the test command (eight full builds
# take long on two cores); run it after a change of compiler flags or of the toolchain.
# Usage: scripts/build-types.sh [NINJA_TARGET...]   (default: every target)
# Exit status: 0 when all eight built, 1 otherwise (each failure's log is kept beside it).
set -uo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
jobs=$(nproc)
results=()
failed=0
for compiler in gcc clang; do
  if [ "$compiler" = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    dir=build-types/$compiler-$type
    log=$dir.log
    mkdir -p build-types
    start=$(date +%s)
    echo "== $compiler $type ($dir) ==" >&2
    if CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
      -DWEBHOOKS_WERROR=ON >"$log" 2>&1 &&
      ninja -C "$dir" -j "$jobs" "${targets[@]}" >>"$log" 2>&1; then
      result="ok"
    else
      result="FAILED (see $log)"
      failed=1
    fi
    results+=("$(printf '%-6s %-15s %-22s %4ss' "$compiler" "$type" "$result" "$(($(date +%s) - start))")")
    echo "${results[-1]}" >&2
  done
done

echo "== build types =="
printf '%s\n' "${results[@]}"
exit "$failed"
