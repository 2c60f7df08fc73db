#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# use. Idempotent: apt runs only when something is missing.
#
#   scripts/deps.sh             everything `make check` and `make bench` use
#   scripts/deps.sh --library   only what building liblyr.so needs (make build)
set -euo pipefail

# The library: a compiler, CMake and OpenSSL (secure node links).
library=(build-essential cmake make pkg-config libssl-dev)

packages=(
  "${library[@]}"
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  telnet expect python3-pexpect
  clang libclang-rt-14-dev
  libzmq3-dev libnng-dev libcaf-dev libspdlog-dev
  libjemalloc-dev libmimalloc-dev libuv1-dev libboost-dev
  # SOCKS5 proxies for the node tests through a proxy
  microsocks dante-server
  # the secure link tests make their certificates with the openssl tool
  openssl
  # serial port tests: pseudo-terminal pairs
  socat
  # the benchmark report's chart
  python3-matplotlib
  # Install, packages, docs, metrics and the Wireshark dissector
  prometheus-cpp-dev prometheus curl doxygen help2man man-db dpkg-dev
  tshark tcpdump
  # the Debian packages (make deb) and their check
  debhelper lintian
)

# The cluster runs (tools/cluster): namespaces, partitions and loss, delay.
packages+=(iproute2 nftables vde2 python3)

case "${1:-}" in
  --library) packages=("${library[@]}") ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--library]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; they need not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}"
