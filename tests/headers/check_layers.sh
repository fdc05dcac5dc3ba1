#!/usr/bin/env bash
# Checks the include layering of src/: every folder includes only from the folders its rule in layer_rules.sh
# names (check_link_layers.sh holds the folders' objects to the same rules). A folder of src/ without a rule
# fails the check. Usage: check_layers.sh SRC_DIR, or --self-test.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/layer_rules.sh"

check() {
    local src=$1 failed=0 rule dir allowed file line path top known=" "
    for rule in "${RULES[@]}"; do
        known+="${rule%%:*} "
    done
    for dir in "$src"/*/; do
        dir=$(basename "$dir")
        if [[ $known != *" $dir "* ]]; then
            echo "check_layers: src/$dir has no rule"
            failed=1
        fi
    done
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
    for rule in "${RULES[@]}"; do mkdir -p "$tmp/${rule%%:*}"; done
    mkdir -p "$tmp/imaging/simd"
    printf '#include "imaging/line_copy.h"\n#include "records/frame.h"\n#include "local.h"\n' >"$tmp/imaging/a.cpp"
    check "$tmp" >/dev/null || { echo "self-test: a clean tree was refused"; exit 1; }
    printf '#include <vector>\n  # include "core/context.h"\n' >"$tmp/imaging/simd/b.cpp"
    if check "$tmp" >/dev/null; then echo "self-test: an include of core/ was not caught"; exit 1; fi
    printf '#include "../core/context.h"\n' >"$tmp/imaging/simd/b.cpp"
    if check "$tmp" >/dev/null; then echo "self-test: a relative include was not caught"; exit 1; fi
    rm "$tmp/imaging/simd/b.cpp"
    printf '#include "ccd/kb.h"\n' >"$tmp/core/c.cpp"
    if check "$tmp" >/dev/null; then echo "self-test: core including a family was not caught"; exit 1; fi
    rm "$tmp/core/c.cpp"
    mkdir "$tmp/newfolder"
    if check "$tmp" >/dev/null; then echo "self-test: a folder without a rule was not caught"; exit 1; fi
    echo "self-test passed"
    exit 0
fi

check "${1:?usage: check_layers.sh SRC_DIR | --self-test}"
echo "include layers hold"
