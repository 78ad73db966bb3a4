#!/usr/bin/env bash
# Installs the dependencies, builds everything from scratch and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every C and C++ source has to be formatted; this fails first, before the long build.
bash scripts/format.sh --check
bash scripts/check-includes.sh
build=${BUILD_DIR:-build-test}
san="${build}-sanitize"
rm -rf "$build" "$san"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELWINTER_BUILD_TESTS=ON
# The patch engine's tests once more, and the tests labelled "sanitized" (a download kept in memory that can't
# have its memory), built with AddressSanitizer and UndefinedBehaviorSanitizer. The certificates of the test
# CA are the plain build's.
cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELWINTER_BUILD_TESTS=ON -DPELWINTER_SANITIZE=ON \
      -DPELWINTER_TEST_CA_DIR="$(realpath "$build")/testca"
# The two builds run side by side: each alone leaves processors idle while it links or waits on its slowest
# units. Together they take no more compile jobs than there are processors (a machine of one builds them one
# after the other), and the first that fails stops the other and the command at once. Each runs in a session
# of its own, so that stopping it reaches every compiler it started. The sanitized build's output is shown
# when it fails.
processors=$(nproc)
sanitized_jobs=$((processors / 2))
plain_jobs=$((processors - sanitized_jobs))
pids=()
stop_builds() {
    for pid in "${pids[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
}
trap 'stop_builds; exit 130' INT TERM
trap stop_builds EXIT
build_failed() {
    echo "test.sh: the $1 build failed" >&2
    exit 1
}
if [ "$sanitized_jobs" -eq 0 ]; then
    # The benchmarks are no tests, but they have to keep building.
    cmake --build "$build" -j1 --target all benchmarks || build_failed plain
    cmake --build "$san" -j1 --target sanitized_tests >"$san.log" 2>&1 || { cat "$san.log"; build_failed sanitized; }
else
    setsid cmake --build "$build" -j"$plain_jobs" --target all benchmarks &
    plain_build=$!
    setsid cmake --build "$san" -j"$sanitized_jobs" --target sanitized_tests >"$san.log" 2>&1 &
    sanitized_build=$!
    pids=("$plain_build" "$sanitized_build")
    for _ in 1 2; do
        finished=
        if ! wait -n -p finished "${pids[@]}"; then
            # The other build is stopped on the way out.
            if [ "$finished" = "$sanitized_build" ]; then
                cat "$san.log"
                build_failed sanitized
            fi
            build_failed plain
        fi
        [ "$finished" = "$plain_build" ] && pids=("$sanitized_build") || pids=("$plain_build")
    done
fi
pids=()
trap - INT TERM EXIT
# Every test runs once: a test that fails under load is a test to mend, not to run again.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900
ctest --test-dir "$san" --output-on-failure -j"$(nproc)" -L 'patch|sanitized' --timeout 900
