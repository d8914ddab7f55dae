#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
set -euo pipefail

pkgs=(
  cmake ninja-build g++ pkg-config ccache
  libjsoncpp-dev libgtest-dev libgmock-dev
  libeasyloggingpp-dev libnl-3-dev libnl-route-3-dev
  iproute2 procps binutils nftables file
  scdoc man-db groff-base systemd dpkg-dev
  clang libclang-rt-14-dev zsh
  shellcheck busybox  # the failover hooks: linted, and run under busybox sh beside dash
  iputils-ping  # the failover tests' client flows
  python3-prometheus-client  # the Prometheus project's parser of the text format, for wanctl metrics (45 kB)
)
[ "${VELTO_DEPS_EXTRA:-}" ] && read -r -a extra <<<"$VELTO_DEPS_EXTRA" && pkgs+=("${extra[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
