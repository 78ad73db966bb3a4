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
# units. The sanitized build's output is shown when it fails.
cmake --build "$san" -j"$(nproc)" --target sanitized_tests >"$san.log" 2>&1 &
sanitized_build=$!
# The benchmarks are no tests, but they have to keep building.
cmake --build "$build" -j"$(nproc)" --target all benchmarks
if ! wait "$sanitized_build"; then
    cat "$san.log"
    exit 1
fi
# Every test runs once: a test that fails under load is a test to mend, not to run again.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900
ctest --test-dir "$san" --output-on-failure -j"$(nproc)" -L 'patch|sanitized' --timeout 900
