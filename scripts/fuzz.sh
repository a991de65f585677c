#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (preset `fuzz`, folder build-fuzz/) and runs each for
# a bounded time, starting from its committed corpus fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [seconds per program, default 60] [name ...]
#
# Names are those of fuzz/corpus/ (sse_stream, envelope, ...); none means every program.
# FUZZ_JOBS=2 runs two programs at a time. New inputs the fuzzer finds go to
# build-fuzz/corpus/<name>/ (the committed corpus is only read); crashes, leaks and time-outs
# to build-fuzz/findings/<name>/ (emptied when the program runs again); each run's whole output to build-fuzz/logs/<name>.log.
# Ends with one line per program and exits non-zero when any program found something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-1}"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name="$(basename "$source" .cpp)"
    names+=("${name%_fuzz}")
  done
fi

cmake --preset fuzz >/dev/null
programs=()
for name in "${names[@]}"; do programs+=("${name}_fuzz"); done
cmake --build build-fuzz -j2 --target "${programs[@]}"

mkdir -p build-fuzz/logs
run_one() {
  local name="$1"
  local corpus="build-fuzz/corpus/$name" findings="build-fuzz/findings/$name"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  # -timeout: one input may take at most 10 s; a hang is a finding like a crash.
  "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" >"build-fuzz/logs/$name.log" 2>&1 || true
}

running=0
for name in "${names[@]}"; do
  echo "== $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

found=0
printf '%-20s %12s %9s %7s %7s %7s %9s  %s\n' program execs exec/s cov ft corpus findings "files (slow units are no findings)"
for name in "${names[@]}"; do
  log="build-fuzz/logs/$name.log"
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corpus="$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$last")"
  files="$(find "build-fuzz/findings/$name" -type f | sort | tr '\n' ' ')"
  # Crashes (sanitizer reports and failed properties), leaks, time-outs and memory blow-ups.
  count="$(find "build-fuzz/findings/$name" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  [ "$count" -eq 0 ] || found=1
  printf '%-20s %12s %9s %7s %7s %7s %9s  %s\n' "$name" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$count" "${files:--}"
done
exit "$found"
