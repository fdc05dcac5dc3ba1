#!/usr/bin/env bash
# Checks that every exported call of src/ that takes a device handle (a `void* handle` or `void* h` parameter)
# enters it first: the first statement of its body constructs a HandleCall (src/core/device.h), so that a close
# on another thread waits for the call and refuses the calls that come after it. Usage: check_handle_calls.sh
# SRC_DIR, or --self-test.
set -euo pipefail

check() {
    local src=$1
    # An exported function's head runs from its TQ_API line to the line that opens its body.
    find "$src" -name '*.cpp' -print0 | sort -z | xargs -0 awk '
        FNR == 1 { head = ""; in_head = 0; want = 0 }
        want {
            if ($0 ~ /^[[:space:]]*$/) next
            if ($0 !~ /^[[:space:]]*HandleCall [a-z_]+\((handle|h)\);/) {
                printf "%s:%d: %s does not enter its handle first\n", FILENAME, FNR, name
                failed = 1
            }
            want = 0
        }
        /TQ_API/ && !/#define/ { in_head = 1; head = ""; start = FNR }
        in_head {
            head = head " " $0
            if ($0 ~ /\{[[:space:]]*$/) {
                in_head = 0
                if (head ~ /void[[:space:]]*\*[[:space:]]*(handle|h)[,)]/) {
                    name = head
                    sub(/\(.*/, "", name)
                    sub(/.*[[:space:]*]/, "", name)
                    want = 1
                }
            } else if ($0 ~ /;[[:space:]]*$/) {
                in_head = 0 # a declaration
            }
        }
        END { exit failed }'
}

if [[ ${1:-} == --self-test ]]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    cat > "$tmp/good.cpp" <<'EOF'
TQ_API int kvGood(void* handle, int x) {
    HandleCall call(handle);
    return x;
}
TQ_API int kvNoHandle(uint32_t index) {
    return 0;
}
TQ_API int kvTwoLines(void* handle, uint32_t a,
                      uint32_t b) {

    HandleCall call(handle);
    return 0;
}
EOF
    check "$tmp" || { echo "check_handle_calls: a good file was refused"; exit 1; }
    cat > "$tmp/bad.cpp" <<'EOF'
TQ_API int kvBad(void* h, int x) {
    if (x) return 1;
    HandleCall call(h);
    return 0;
}
EOF
    if check "$tmp" > /dev/null; then
        echo "check_handle_calls: a call that does not enter its handle first passed"
        exit 1
    fi
    echo "check_handle_calls: self-test passed"
    exit 0
fi

check "${1:?usage: check_handle_calls.sh SRC_DIR | --self-test}"
