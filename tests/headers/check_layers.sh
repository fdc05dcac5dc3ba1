#!/usr/bin/env bash
# Checks the include layering of src/: each listed folder includes only from the folders it may depend on
# (platform <- records <- imaging <- core and the families). Usage: check_layers.sh SRC_DIR, or --self-test.
set -euo pipefail

# folder: the folders its quoted includes may name (tqcam/ is the public include/ folder).
RULES=(
    "platform:platform tqcam"
    "records:records tqcam"
    "imaging:imaging records platform tqcam"
)

check() {
    local src=$1 failed=0 rule dir allowed file line path top
    for rule in "${RULES[@]}"; do
        dir=${rule%%:*}
        allowed=" ${rule#*:} "
        [[ -d $src/$dir ]] || { echo "check_layers: no folder $src/$dir"; return 1; }
        while IFS=: read -r file line path; do
            top=${path%%/*}
            [[ $path == */* ]] || continue # a header beside the source
            if [[ $allowed != *" $top "* ]]; then
                echo "$file:$line: $dir includes \"$path\" (allowed: ${rule#*:})"
                failed=1
            fi
        done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$src/$dir" |
            sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)".*/\1:\2:\3/')
    done
    return $failed
}

if [[ ${1:-} == --self-test ]]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/platform" "$tmp/records" "$tmp/imaging/simd"
    printf '#include "imaging/line_copy.h"\n#include "records/frame.h"\n#include "local.h"\n' >"$tmp/imaging/a.cpp"
    check "$tmp" >/dev/null || { echo "self-test: a clean tree was refused"; exit 1; }
    printf '#include <vector>\n  # include "core/context.h"\n' >"$tmp/imaging/simd/b.cpp"
    if check "$tmp" >/dev/null; then echo "self-test: an include of core/ was not caught"; exit 1; fi
    printf '#include "../core/context.h"\n' >"$tmp/imaging/simd/b.cpp"
    if check "$tmp" >/dev/null; then echo "self-test: a relative include was not caught"; exit 1; fi
    echo "self-test passed"
    exit 0
fi

check "${1:?usage: check_layers.sh SRC_DIR | --self-test}"
echo "include layers hold"
