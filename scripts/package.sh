#!/usr/bin/env bash
# Builds the Debian package webhooks_<version>_<arch>.deb from a Release build in
# build-release/ (the executables and the compressed documents only, not the tests) and
# copies it to the top of the checkout. Prints the package's path on the last line.
# Usage: scripts/package.sh          (from anywhere inside the checkout)
# WEBHOOKS_WERROR=OFF builds with warnings that do not stop the build (a newer compiler).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

# Debian's hardening flags (stack protector, fortified functions, full RELRO, PIE), as a
# Debian build would use them; the build type's own optimisation flags come after them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
export CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"

echo "== Release build for the package (build-release) ==" >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWEBHOOKS_WERROR="${WEBHOOKS_WERROR:-ON}" >/dev/null
ninja -C build-release -j "$(nproc)" webhooks webhooks-host webhooks-jobs package_docs >&2

echo "== package (CPack, DEB) ==" >&2
rm -f build-release/webhooks_*.deb
(cd build-release && cpack -G DEB >&2)
deb=$(ls build-release/webhooks_*.deb)
cp "$deb" "$root/"
echo "$root/$(basename "$deb")"
