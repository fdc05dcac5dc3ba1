#!/usr/bin/env bash
# Checks the layering of src/ at link level: the objects of each folder leave undefined only symbols that the
# folder itself, a folder its rule in layer_rules.sh allows, or something outside the project (libc, libstdc++,
# libusb, iniparser...) defines; the calls listed in UPWARD_CALLS are the exceptions. A symbol is the project's
# when some folder's objects define it for good; the weak copies of inline functions and template instances,
# which any unit that uses them may emit, belong to no folder. The symbol tables come from readelf, which tells
# what nm does without loading the linker plugins that nm loads at every call (a tenth of a second each).
# Usage: check_link_layers.sh OBJECT_LIST, each line of which is a folder and its object files (CMake writes
# it), or --self-test.
set -euo pipefail
export LC_ALL=C

source "$(dirname "${BASH_SOURCE[0]}")/layer_rules.sh"

check() {
    local list=$1 failed=0 tmp rule folder objects object rules="" symbol user owners shown
    local -A allowed=()
    for rule in "${RULES[@]}"; do
        allowed[${rule%%:*}]=${rule#*:}
        rules+="${rule%%:*}=${rule#*:};"
    done
    tmp=$(mktemp -d)
    : >"$tmp/defined"
    : >"$tmp/undefined"
    while read -r folder objects; do
        [[ -n $folder ]] || continue
        if [[ -z ${allowed[$folder]+set} ]]; then
            echo "check_link_layers: src/$folder has no rule"
            failed=1
            continue
        fi
        for object in $objects; do
            [[ -f $object ]] || { echo "check_link_layers: no object $object (build first)"; failed=1; }
        done
        [[ $failed -eq 0 ]] || continue
        # One symbol a row: number, value, size, type, binding, visibility, section (UND: undefined), name.
        # shellcheck disable=SC2086 # one object a word
        readelf -sW $objects | awk -v f="$folder" -v defined="$tmp/defined" -v undefined="$tmp/undefined" '
            NF < 8 || $1 !~ /^[0-9]+:$/ { next }
            $7 == "UND" { if ($5 == "GLOBAL" || $5 == "WEAK") print $8, f >>undefined; next }
            $5 == "GLOBAL" { print $8, f >>defined }'
    done <"$list"
    if [[ $failed -ne 0 ]]; then
        rm -rf "$tmp"
        return 1
    fi
    sort -u -o "$tmp/defined" "$tmp/defined"
    sort -u -o "$tmp/undefined" "$tmp/undefined"
    # symbol, user, owner -> the symbols a folder takes from no folder it may use: symbol, user, owners.
    join "$tmp/undefined" "$tmp/defined" | awk -v rules="$rules" '
        BEGIN {
            n = split(rules, r, ";")
            for (i = 1; i <= n; ++i) if (split(r[i], kv, "=") == 2) allow[kv[1]] = " " kv[2] " "
        }
        {
            key = $1 " " $2
            if ($3 == $2 || index(allow[$2], " " $3 " ")) ok[key] = 1
            else if (key in bad) bad[key] = bad[key] "," $3
            else bad[key] = $3
        }
        END { for (key in bad) if (!(key in ok)) print key, bad[key] }' | sort >"$tmp/wrong"
    while read -r symbol user owners; do
        shown=$(c++filt -- "$symbol")
        [[ " ${UPWARD_CALLS[*]} " == *" $user:$owners:$shown "* ]] && continue
        echo "src/$user calls $shown, defined in src/${owners//,/ and src/} (allowed: ${allowed[$user]})"
        failed=1
    done <"$tmp/wrong"
    rm -rf "$tmp"
    return $failed
}

if [[ ${1:-} == --self-test ]]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # A tiny object of a folder, assembled from a few lines: a label defines a symbol, a call leaves one undefined.
    unit() {
        mkdir -p "$tmp/${1%/*}"
        printf '%s\n' "${@:2}" | as -o "$tmp/$1.o" -
    }
    unit platform/p ".globl p_fn" "p_fn: call puts" "call vague"
    unit core/c ".globl c_fn" "c_fn: call p_fn" "call c_helper" "call _Z20own_camera_cataloguev"
    unit core/d ".globl c_helper" "c_helper: ret" ".weak vague" "vague: ret"
    unit catalogue/k ".globl _Z20own_camera_cataloguev" "_Z20own_camera_cataloguev: ret"
    unit platform/up ".globl p_up" "p_up: call c_fn"
    unit sal/s ".globl s_fn" "s_fn: call _Z20own_camera_cataloguev"
    core="core $tmp/core/c.o $tmp/core/d.o"
    catalogue="catalogue $tmp/catalogue/k.o"
    clean="platform $tmp/platform/p.o
$core
$catalogue"
    expect() { # outcome (pass|fail), what, object list
        local got=pass
        check <(printf '%s\n' "$3") >"$tmp/out" || got=fail
        [[ $got == "$1" ]] || { echo "self-test: $2"; cat "$tmp/out"; exit 1; }
    }
    expect pass "a clean tree (calls down, within a folder, out of the project, the composition point, a weak \
copy) was refused" "$clean"
    expect fail "a call up (platform into core) was not caught" "platform $tmp/platform/p.o $tmp/platform/up.o
$core
$catalogue"
    grep -q "src/platform calls c_fn, defined in src/core" "$tmp/out" ||
        { echo "self-test: the call up was not named"; cat "$tmp/out"; exit 1; }
    expect fail "the composition point called from a folder other than core was not caught" "$clean
sal $tmp/sal/s.o"
    expect fail "a folder without a rule was not caught" "$clean
newfolder $tmp/core/d.o"
    expect fail "a missing object was not caught" "$clean
sal $tmp/sal/missing.o"
    echo "self-test passed"
    exit 0
fi

check "${1:?usage: check_link_layers.sh OBJECT_LIST | --self-test}"
echo "link layers hold"
