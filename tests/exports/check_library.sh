#!/usr/bin/env bash
# Checks one shared library: its dynamic exports equal the expected list, its RUNPATH starts with
# $ORIGIN/Libraries, and it is linked with -Bsymbolic.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
    echo "exports of $lib differ from $expected (< expected, > actual)"
    exit 1
fi
runpath=$(readelf -d "$lib" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in
    '$ORIGIN/Libraries'*) ;;
    *) echo "RUNPATH of $lib is '$runpath'"; exit 1 ;;
esac
readelf -d "$lib" | grep -q 'FLAGS.*SYMBOLIC' || { echo "$lib is not linked -Bsymbolic"; exit 1; }
echo "ok: $lib"
