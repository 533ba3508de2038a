#!/bin/bash
# CI: ThreadSanitizer over the tests that exercise the MQTT delivery thread: the foundation's
# session tests and the end-to-end tests of edge-commander and edge-steward, whose agents (built
# the same way) take requests on that thread while the main thread runs the connection. Every process
# writes its reports to files under one directory; the run fails when any report file exists,
# as well as when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build-tsan
reports="$PWD/$build/sanitizer-reports"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DEDGE_WERROR=ON -DEDGE_BENCH=OFF
# The test programs bring the agents they start with them.
cmake --build "$build" --parallel "$(nproc)" --target foundation_test commander_test steward_test

rm -rf "$reports"
mkdir -p "$reports"
# Files are named <log_path>.<pid>. Paho C (the tests' cloud client) is not instrumented;
# .ci/tsan.supp says what is suppressed in it and why.
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/.ci/tsan.supp"

# Kernels with more address-space randomisation than GCC 12's ThreadSanitizer knows about
# break its memory layout ("unexpected memory mapping"); running without randomisation avoids it.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
(cd "$build" && "${run[@]}" ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --label-exclude '^fleet$' \
  -R '^(SessionBroker|SessionRules|BrokerList|Reconnection|RequestQueue|FirstConnection|NameResolution|AwsHandshake|Commander[A-Za-z]*|Steward[A-Za-z]*)\.') || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "tsan: ${#found[@]} sanitizer report(s)" >&2
  status=1
fi
exit "$status"
