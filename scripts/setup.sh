#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: a machine that has
# everything leaves this in about a second.
set -euo pipefail

PYTHON="${PYTHON:-python3}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

debian_major() { cut -d. -f1 /etc/debian_version 2>/dev/null || echo 12; }

pick_first_available() {
  # apt-cache policy prints "Candidate: (none)" for a known but uninstallable name.
  for name in "$@"; do
    if apt-cache policy "$name" 2>/dev/null | grep "Candidate: [0-9]" >/dev/null; then
      echo "$name"; return 0
    fi
  done
  return 1
}

# One name a line, so that additions merge cleanly.
packages=(
  build-essential
  ninja-build
  ccache
  pkg-config
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libzstd-dev
  libpng-dev
  libidn2-dev
  libgtest-dev
  libgmock-dev
  ca-certificates
  nginx-light
  locales
  # real tools the tests check the module's output against
  git
  tar
  zstd
  b3sum
  openssl
  pngcheck
  # a real VNC server on a virtual screen behind a WebSocket bridge
  xvfb
  tigervnc-standalone-server
  tigervnc-tools
  websockify
  xdotool
  x11-xserver-utils
  x11proto-dev
  # the CPU and scheduler hog of `make stress`
  stress-ng
  # libFuzzer builds (`make fuzz`)
  clang-19
  libclang-rt-19-dev
  lld-19
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
have_boost=0
if [ -f /usr/include/boost/version.hpp ] &&
   grep -Eq 'define BOOST_VERSION (1(0[89]|[1-9][0-9])[0-9]{3})' /usr/include/boost/version.hpp; then
  have_boost=1
fi
have_blake3=0
if [ -f /usr/include/blake3.h ] || ls -d /usr/share/cargo/registry/blake3-*/c >/dev/null 2>&1; then
  have_blake3=1
fi

if [ ${#missing[@]} -gt 0 ] || [ $have_boost = 0 ] || [ $have_blake3 = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ $have_boost = 0 ]; then
    if [ "$(debian_major)" -ge 13 ]; then missing+=(libboost-dev)
    else missing+=("$(pick_first_available libboost1.83-dev libboost1.81-dev libboost-dev)"); fi
  fi
  if [ $have_blake3 = 0 ]; then
    missing+=("$(pick_first_available libblake3-dev librust-blake3-dev)")
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

py_missing=()
# pip name and import name, one pair a line.
py_packages=(
  "pytest pytest"
  "pytest-asyncio pytest_asyncio"
  "pytest-xdist xdist"
  "hypercorn hypercorn"
  "h2 h2"
  "scikit-build-core scikit_build_core"
  "cryptography cryptography"
  "requests requests"
  "httpx httpx"
  "aiohttp aiohttp"
  "zstandard zstandard"
)
for pair in "${py_packages[@]}"; do
  read -r pip_name import_name <<<"$pair"
  "$PYTHON" -c "import importlib.util, sys; sys.exit(0 if importlib.util.find_spec('$import_name') else 1)" ||
    py_missing+=("$pip_name")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  "$PYTHON" -m pip install -q --disable-pip-version-check "${py_missing[@]}"
fi
