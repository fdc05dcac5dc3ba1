#!/usr/bin/env bash
# Checks that the mixed-thread test's table covers the public surface: every function the two libraries export
# (nm -D --defined-only) has a row, every row names an exported function, and the table's parameter names are the
# tq library's. Usage: check_mix_table.sh <test_api_mix> <libtqcam.so> <libTelqa_GenTL.so>
set -euo pipefail
mix=$1
shift
table=$("$mix" --surface)
rows=$(awk '$1 == "entry" {print $2}' <<<"$table" | sort)
params=$(awk '$1 == "param" {print $2}' <<<"$table" | sort)
library_params=$(awk '$1 == "library-param" {print $2}' <<<"$table" | sort)
# Functions only (T); the embedded resources are data.
exported=$(for lib in "$@"; do nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}'; done | sort -u)
status=0
if [[ -n $(sort <<<"$rows" | uniq -d) ]]; then
    echo "rows named twice:"; sort <<<"$rows" | uniq -d; status=1
fi
missing=$(comm -23 <(echo "$exported") <(echo "$rows" | sort -u))
if [[ -n $missing ]]; then
    echo "exported functions without a row in the mix table (tests/api/mix_rows_*.cpp):"; echo "$missing"; status=1
fi
stale=$(comm -13 <(echo "$exported") <(echo "$rows" | sort -u))
if [[ -n $stale ]]; then
    echo "rows of the mix table that name no exported function:"; echo "$stale"; status=1
fi
if ! diff <(echo "$library_params") <(echo "$params") >/dev/null; then
    echo "tq parameter names without a row (<) or rows without a parameter (>) in tests/api/mix_rows_tq.cpp:"
    diff <(echo "$library_params") <(echo "$params") | grep '^[<>]' || true
    status=1
fi
[[ $status -eq 0 ]] && echo "ok: $(wc -l <<<"$rows") entry points, $(wc -l <<<"$params") parameter names"
exit $status
