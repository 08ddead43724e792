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

packages=(build-essential ninja-build ccache pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libpng-dev libidn2-dev
  libgtest-dev libgmock-dev ca-certificates nginx-light locales)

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
"$PYTHON" - <<'PY' || py_missing=(pytest pytest-asyncio hypercorn h2 scikit-build-core)
import importlib.util, sys
need = ["pytest", "pytest_asyncio", "hypercorn", "h2", "scikit_build_core"]
sys.exit(0 if all(importlib.util.find_spec(n) for n in need) else 1)
PY
if [ ${#py_missing[@]} -gt 0 ]; then
  "$PYTHON" -m pip install -q --disable-pip-version-check "${py_missing[@]}"
fi
