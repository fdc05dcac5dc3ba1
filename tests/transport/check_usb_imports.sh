#!/usr/bin/env bash
# Every libusb function the libraries import is defined by the USB camera simulator, so the
# simulator in Libraries/ can stand in for Debian's libusb.
# Usage: check_usb_imports.sh <simulator> <library>...
set -euo pipefail
sim=$1
shift
defined=$(nm -D --defined-only "$sim" | awk '{print $3}' | sed 's/@.*//' | grep '^libusb_' | sort -u)
for lib in "$@"; do
    imported=$(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | grep '^libusb_' | sort -u || true)
    if [[ -z "$imported" ]]; then
        echo "$lib imports no libusb function"
        exit 1
    fi
    missing=$(comm -23 <(echo "$imported") <(echo "$defined"))
    if [[ -n "$missing" ]]; then
        echo "$lib imports libusb functions the simulator does not define:"
        echo "$missing"
        exit 1
    fi
    echo "ok: $lib ($(echo "$imported" | wc -l) libusb functions)"
done
