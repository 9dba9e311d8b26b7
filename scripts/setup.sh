#!/usr/bin/env bash
# Installs the Debian packages Tarvel builds, tests and runs with. Safe to run again.
# With --fuzz, also the clang toolchain and sanitizer runtimes that scripts/fuzz.sh builds with;
# with --thread-safety, the clang that scripts/thread_safety.sh builds with.
# The page tests run scripts/page_check/ under Debian's Node.js, which drives Debian's Chromium
# over its DevTools protocol with Node's own library: nothing is installed into the checkout.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libcurl4-openssl-dev
  librocksdb-dev libzstd-dev libsqlite3-dev libsqlitecpp-dev
  zlib1g-dev libzip-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  chromium nodejs
  librsvg2-bin zbar-tools oathtool
  curl sqlite3
)
case "${1:-}" in
  --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  --thread-safety) packages+=(clang-16) ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# The front end is passed through env because sudo drops the caller's environment; the lock
# timeout waits out the package updates a freshly booted machine often runs.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: missing packages: ${missing[*]}; run this script as root or install sudo" >&2
    exit 1
  fi
  apt=(sudo "${apt[@]}")
fi
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
