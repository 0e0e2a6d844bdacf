#!/usr/bin/env bash
# Checks the Debian package from its installed files: unpacks it into a throwaway root and
# there launches the plugin to its handshake line and through one call with webhooks-host,
# runs webhooks-jobs check-config on the example configuration (and on a bad one), asks both
# tools for --help and --version, renders each man page with warnings as failures, and runs
# lintian (no error allowed). Needs no broker.
# Usage: scripts/check-package.sh [PACKAGE.deb]   (default: builds it with scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  deb=$(scripts/package.sh | tail -n 1)
fi

work=$(mktemp -d)
plugin_pid=""
cleanup() {
  if [ -n "$plugin_pid" ]; then kill "$plugin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

echo "== package fields =="
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "file:    $(basename "$deb") ($(stat -c %s "$deb") bytes)"
echo "version: $version"
echo "depends: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = webhooks ] || fail "package name is not webhooks"
case "$depends" in
  *libc6*) pass "Depends computed from the executables" ;;
  *) fail "Depends does not name libc6: '$depends'" ;;
esac

root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
doc=$root/usr/share/doc/webhooks

echo "== installed files =="
for f in usr/bin/webhooks usr/bin/webhooks-host usr/bin/webhooks-jobs \
  usr/share/man/man1/webhooks.1.gz usr/share/man/man1/webhooks-host.1.gz \
  usr/share/man/man1/webhooks-jobs.1.gz usr/share/man/man5/webhooks.yaml.5.gz \
  usr/share/doc/webhooks/README.md usr/share/doc/webhooks/copyright \
  usr/share/doc/webhooks/changelog.gz usr/share/doc/webhooks/examples/webhooks.yaml; do
  if [ -f "$root/$f" ]; then pass "/$f"; else fail "/$f is missing"; fi
done

echo "== --help and --version =="
for tool in webhooks-host webhooks-jobs; do
  out=$("$bin/$tool" --version) || fail "$tool --version exited with $?"
  [ "$out" = "$tool $version" ] && pass "$tool --version: $out" ||
    fail "$tool --version printed '$out', want '$tool $version'"
  out=$("$bin/$tool" --help) || fail "$tool --help exited with $?"
  case "$out" in
    "usage: $tool "*) pass "$tool --help" ;;
    *) fail "$tool --help does not start with its usage" ;;
  esac
done

echo "== the plugin from the installed files =="
run=$work/run
mkdir -p "$run"
cp "$doc/examples/webhooks.yaml" "$run/webhooks.yaml"
# The handshake line, read straight from the plugin's standard output. The cookie is the one
# the package's webhooks(1) states.
cookie=$(zcat "$root/usr/share/man/man1/webhooks.1.gz" |
  awk 'prev ~ /must hold exactly$/ { sub(/^\.B /, ""); print; exit } { prev = $0 }')
fifo=$work/handshake
mkfifo "$fifo"
(cd "$run" && exec env EVENT_PLUGIN="$cookie" TMPDIR="$run" "$bin/webhooks" >"$fifo" 2>"$work/plugin.err") &
plugin_pid=$!
line=""
exec 3<"$fifo"
read -r -t 20 line <&3 || true
exec 3<&-
kill "$plugin_pid" 2>/dev/null || true
wait "$plugin_pid" 2>/dev/null || true
plugin_pid=""
if [[ "$line" =~ ^1\|2\|unix\|$run/plugin[0-9]+\|netrpc\|$ ]]; then
  pass "handshake line: $line"
else
  fail "no handshake line from the installed plugin (cookie '$cookie'): '$line'"
  cat "$work/plugin.err" >&2
fi
# A whole launch through the host tool: handshake, link, one call, quit, exit status 0.
if out=$("$bin/webhooks-host" --plugin "$bin/webhooks" --dir "$run" ping 2>"$work/host.err") &&
  [ "$out" = pong ]; then
  pass "webhooks-host ping through the installed plugin: $out"
else
  fail "webhooks-host ping: '$out'"
  cat "$work/host.err" >&2
fi

echo "== webhooks-jobs check-config =="
if out=$("$bin/webhooks-jobs" --dir "$doc/examples" check-config); then
  echo "$out"
  pass "the example configuration is valid"
else
  echo "$out"
  fail "check-config refused the example configuration"
fi
bad=$work/bad
mkdir -p "$bad"
printf 'rabbitmq:\n  url: a\n  queueType: Quorum\n' >"$bad/webhooks.yaml"
status=0
out=$("$bin/webhooks-jobs" --dir "$bad" check-config) || status=$?
want=$'No se pudo decodificar la configuración: yaml: unmarshal errors:\n  line 3: invalid value !!str `Quorum` for rabbitmq.queueType: want classic or quorum'
if [ "$status" -eq 1 ] && [ "$out" = "$want" ]; then
  pass "a bad configuration: exit 1 with the plugin's message"
else
  fail "a bad configuration gave status $status and '$out'"
fi

echo "== man pages (warnings are failures) =="
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null) || true
  if [ -z "$warnings" ]; then
    pass "man -l ${page#"$root"}"
  else
    fail "man -l ${page#"$root"}:"
    echo "$warnings" >&2
  fi
done

echo "== lintian =="
# Errors fail the check; warnings and notes are shown.
lintian_args=(--fail-on error --display-info)
if [ "$(id -u)" -eq 0 ]; then lintian_args+=(--allow-root); fi
if lintian "${lintian_args[@]}" "$deb"; then
  pass "lintian reports no error"
else
  fail "lintian reports errors"
fi

if [ "$failures" -gt 0 ]; then
  echo "== package check: $failures failure(s) ==" >&2
  exit 1
fi
echo "== package check passed =="
