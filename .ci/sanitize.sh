#!/bin/bash
# CI: the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
# The tests start our agents as child processes (built the same way); a report in a child goes
# nowhere a test looks, so every process writes its reports to files under one directory and
# the run fails when any report file exists, as well as when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build-asan
reports="$PWD/$build/sanitizer-reports"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DEDGE_WERROR=ON -DEDGE_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"

rm -rf "$reports"
mkdir -p "$reports"
# Files are named <log_path>.<pid>. A child ended with SIGKILL reports no leaks; that is fine.
export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"

# Kernels with more address-space randomisation than GCC 12's sanitizer runtimes know about
# break their shadow-memory layout; running without randomisation avoids it.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
# The fleet run (hundreds of agents at once) measures the host; it runs in the native stage.
(cd "$build" && "${run[@]}" ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --label-exclude '^fleet$') ||
  status=$?

shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "sanitize: ${#found[@]} sanitizer report(s)" >&2
  status=1
fi
exit "$status"
