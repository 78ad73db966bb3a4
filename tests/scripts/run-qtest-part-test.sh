#!/usr/bin/env bash
# run-qtest-part-test.sh <run-qtest-part.sh>: the share-out of a QTest program's rows, with a stand-in program
# that lists the rows it is given and prints what it is asked to run. Each case: the listing, the share, the
# functions run whole, the exit code and what must be printed.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/program" <<'PROGRAM'
#!/usr/bin/env bash
if [ "$1" = -datatags ]; then
    printf '%b' "$LISTING"
    exit 0
fi
echo "ran: $*"
PROGRAM
chmod +x "$work/program"

failures=0
check() { # <name> <listing> <part> <parts> <expected code> <expected text> [whole functions...]
    local name=$1 listing=$2 part=$3 parts=$4 code=$5 text=$6
    shift 6
    local out
    out=$(LISTING="$listing" bash "$script" "$part" "$parts" "$work/program" "$@" 2>&1)
    local got=$?
    if [ "$got" -ne "$code" ] || [[ "$out" != *"$text"* ]]; then
        echo "FAIL: $name: exit $got (expected $code), output:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "PASS: $name"
    fi
}

rows='T f a\nT f b b\nT f c\nT g\n'
check "first share takes every other item" "$rows" 1 2 0 "ran: f:a f:c"
check "second share takes the rest" "$rows" 2 2 0 "ran: f:b b g"
check "a function run whole is one item" "$rows" 1 1 0 "ran: f g" f
check "a row listed twice fails loudly" 'T f a\nT f b\nT f a\n' 2 2 1 'lists "f a" twice'
check "a row listed twice fails in a function run whole" 'T f a\nT f a\n' 1 1 1 'lists "f a" twice' f
check "the same row name in two functions is no repeat" 'T f a\nT g a\n' 1 1 0 "ran: f:a g:a"
check "a listing without functions fails" '' 1 2 1 "listed no test functions"
exit $((failures > 0))
