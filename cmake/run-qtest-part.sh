#!/usr/bin/env bash
# run-qtest-part.sh <part> <parts> <program> [<function>...]: runs one of <parts> shares of a QTest program,
# so that ctest runs the shares of a long program side by side. The program lists its own rows (-datatags;
# a test function without rows is one item), so a share always holds what the program was built with. Items
# are dealt out in turn, in the program's order: the rows of one long function fall into every share. QTest
# makes a function's table again for each row named, so the functions named after the program, whose
# tables take long to make, are one item each, run whole. Each share is a process of its own, with its own
# test server and port, and runs initTestCase and cleanupTestCase itself.
# -datatags calls the _data functions without initTestCase: a table whose rows come from what initTestCase
# prepares lists none, and its function runs whole in one share (so such a table holds no fixed rows besides).
set -euo pipefail
part=$1
parts=$2
program=$3
shift 3
whole=" $* "

# -datatags ends the program without destroying its test object, so the temporary folders that object made
# would stay behind: they go into a folder of the listing's own, removed once the rows are known.
listing_tmp=$(mktemp -d)
trap 'rm -rf "$listing_tmp"' EXIT
listing=$(TMPDIR="$listing_tmp" "$program" -datatags)
rm -rf "$listing_tmp"
items=()
index=0
previous=
# QTest finds a row by its name, the first of that name: a row named twice in one function would run twice
# and the other never, unseen. Every share sees the whole listing, so each fails on it.
declare -A listed=()
while IFS= read -r line; do
    [ -n "$line" ] || continue
    rest=${line#* } # "<function>" or "<function> <row>"
    if [ -n "${listed[$rest]+set}" ]; then
        echo "run-qtest-part.sh: $program lists \"$rest\" twice: QTest would run the first twice and the" \
             "second never; give each row of a function a name of its own" >&2
        exit 1
    fi
    listed[$rest]=1
    function=${rest%% *}
    if [ "$rest" = "$function" ]; then
        item=$function
    elif [[ "$whole" == *" $function "* ]]; then
        [ "$function" != "$previous" ] || continue
        item=$function
    else
        item="$function:${rest#* }"
    fi
    previous=$function
    if [ $((index % parts + 1)) -eq "$part" ]; then
        items+=("$item")
    fi
    index=$((index + 1))
done <<<"$listing"

if [ "$index" -eq 0 ]; then
    echo "run-qtest-part.sh: $program listed no test functions" >&2
    exit 1
fi
if [ ${#items[@]} -eq 0 ]; then
    echo "$program has $index items, none for share $part of $parts"
    exit 0
fi
exec "$program" "${items[@]}"
