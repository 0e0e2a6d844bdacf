#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the Debian package
# (scripts/package.sh, scripts/check-package.sh) need.
# Idempotent; must run as root (or through sudo when available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev rapidjson-dev libssl-dev
  librabbitmq-dev libcurl4-openssl-dev zlib1g-dev libmicrohttpd-dev
  rabbitmq-server nghttp2-server openssl gzip python3 curl ca-certificates
  dpkg-dev lintian man-db groff-base bsdutils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

run_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
export DEBIAN_FRONTEND=noninteractive
run_root apt-get update -q
# Installing rabbitmq-server must not start a system-wide node: tests start their own.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  run_root sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod +x $policy"
  created_policy=1
fi
run_root apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ "$created_policy" -eq 1 ]; then run_root rm -f "$policy"; fi
