#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and the package index is
# refreshed at most once per run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libnghttp2-dev libpcre2-dev libidn2-dev
  libprotobuf-dev protobuf-compiler libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl nghttp2-client wrk nginx-light haproxy iproute2 util-linux procps python3 tzdata
)
# The OTLP tests decode bodies with node (scripts/install-otlp-decoder.sh fetches the rest from
# npm). A node installed otherwise (with its own npm) is kept.
if ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
