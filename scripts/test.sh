#!/usr/bin/env bash
# Installs the dependencies, builds everything from scratch and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Every C and C++ source has to be formatted; this fails first, before the long build.
bash scripts/format.sh --check
bash scripts/check-includes.sh
build=${BUILD_DIR:-build-test}
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELWINTER_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"
# Every test runs once: a test that fails under load is a test to mend, not to run again.
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 900
# The benchmarks are no tests, but they have to keep building.
cmake --build "$build" -j"$(nproc)" --target benchmarks

# The patch engine's tests once more, and the tests labelled "sanitized" (a download kept in memory that can't
# have its memory), built with AddressSanitizer and UndefinedBehaviorSanitizer. The certificates of the test
# CA are the plain build's.
san="${build}-sanitize"
rm -rf "$san"
cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELWINTER_BUILD_TESTS=ON -DPELWINTER_SANITIZE=ON \
      -DPELWINTER_TEST_CA_DIR="$(realpath "$build")/testca"
cmake --build "$san" -j"$(nproc)" --target sanitized_tests
ctest --test-dir "$san" --output-on-failure -j"$(nproc)" -L 'patch|sanitized' --timeout 900
