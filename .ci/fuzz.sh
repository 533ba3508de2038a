#!/bin/bash
# CI: builds the libFuzzer targets with clang (build-fuzz) and runs each for FUZZ_SECONDS
# (default 60) on a copy of its seed corpus. Fails when a target finds a crash, printing the
# input that caused it; prints the executions per target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
targets=(fuzz_control fuzz_json fuzz_config fuzz_unzip fuzz_project fuzz_parsers)

need=()
for pkg in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEDGE_FUZZ=ON \
  -DEDGE_TESTS=OFF -DEDGE_BENCH=OFF -DEDGE_WERROR=ON
cmake --build build-fuzz --target fuzz-targets --parallel "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
summary=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/crashes"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  echo "=== $t: ${seconds}s"
  status=0
  "build-fuzz/bin/$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=25 \
    -artifact_prefix="$work/$t/crashes/" "${dict[@]}" "$work/$t/corpus" >"$work/$t.log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)"
  summary+=("$t: ${runs:-?} executions in ${seconds}s")
  if ((status != 0)) || compgen -G "$work/$t/crashes/*" >/dev/null; then
    failed+=("$t")
    tail -n 60 "$work/$t.log"
    for f in "$work/$t/crashes/"*; do
      [[ -f $f ]] || continue
      echo "--- reproducer $(basename "$f") (base64):"
      base64 -w 76 "$f"
      echo "--- (hex):"
      xxd "$f" | head -n 40
    done
  fi
done

printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]}"
  exit 1
fi
