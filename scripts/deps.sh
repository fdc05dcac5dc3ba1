#!/usr/bin/env bash
# Installs the Debian packages the build needs that dpkg says are missing.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' .ci/debian-packages)
wanted+=("$@")
missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "deps: installing ${missing[*]}"
install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}")
if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    "${install[@]}"
elif sudo -n true 2>/dev/null; then
    sudo -n apt-get update -qq
    sudo -n "${install[@]}"
else
    echo "deps: missing packages and no root; run as root:" >&2
    echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
