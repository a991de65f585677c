#!/usr/bin/env bash
# scripts/try-it.sh as a newcomer runs it, without questions: once to its end, once stopped with
# SIGINT to its process group as Ctrl-C in a terminal sends it. Each time the three sample jobs
# end as expected, and afterwards nothing it started is left: its temporary folder is gone and no
# process names the folder in its command line or environment.
# Usage: try_it_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lumaquill-try-test.XXXXXX")
chmod 0755 "$work"  # the virtual printer's spooler reaches its folder as lp
trap "rm -rf \"$work\"" EXIT
status=0

check() {  # WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then printf 'ok: %s\n' "$what"; else printf 'FAILED: %s\n' "$what"; status=1; fi
}
nothing_left() {  # RUN_DIR: the folder is empty, and no process names it
  local dir=$1 p found=""
  for p in /proc/[0-9]*; do
    if grep -qsF "$dir" "$p/environ" "$p/cmdline" 2>/dev/null; then
      found+="${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"$'\n'
    fi
  done
  [[ -z $found ]] || printf 'left running:\n%s' "$found"
  [[ -z $(ls -A "$dir") ]] || { printf 'left in %s:\n' "$dir"; ls -AR "$dir"; }
  [[ -z $found && -z $(ls -A "$dir") ]]
}
jobs_as_expected() {  # OUTPUT: the three job lines and the verdict
  grep -q '^    1\. try-plain-pdf: printResult success, encrypted false; callback {"id":"try-plain-pdf","success":true' "$1" &&
    grep -q '^    2\. try-encrypted-pdf: printResult success, encrypted true; callback {"id":"try-encrypted-pdf","success":true' "$1" &&
    grep -q "^    3\. try-failing: printResult failed, encrypted false, printError \"Print ticket error: Printer does not support paper size 'Napkin'. Supported: .*; callback {\"id\":\"try-failing\",\"success\":false" "$1" &&
    grep -q 'All three jobs ended as expected' "$1" &&
    [[ $(grep -c '^    [0-9]*-.*\.pdf (' "$1") -ge 2 ]]  # two documents in the printer's folder
}

# To its end.
run_dir=$work/run1
mkdir -m 0755 "$run_dir"
set +e
TMPDIR=$run_dir timeout 240 "$source_dir/scripts/try-it.sh" --non-interactive --build-dir "$build_dir" \
  >"$work/out1" 2>&1 </dev/null
code=$?
set -e
sed 's/^/  | /' "$work/out1"
check "try-it ended with 0 (was $code)" test "$code" = 0
check "the three jobs ended as expected" jobs_as_expected "$work/out1"
check "nothing left after the end" nothing_left "$run_dir"

# Stopped with SIGINT once it waits for Ctrl-C.
run_dir=$work/run2
mkdir -m 0755 "$run_dir"
# A command started with & ignores SIGINT, and a shell cannot trap what it was started ignoring:
# the script is started as a terminal starts it, with SIGINT at its default, in a group of its own.
TMPDIR=$run_dir /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$source_dir/scripts/try-it.sh" --non-interactive --stay --build-dir "$build_dir" \
  >"$work/out2" 2>&1 </dev/null &
pid=$!
for _ in $(seq 2400); do
  grep -q 'Press Ctrl-C' "$work/out2" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "try-it waited for Ctrl-C" grep -q 'Press Ctrl-C' "$work/out2"
kill -INT -- "-$pid" 2>/dev/null || true
set +e
wait "$pid"
code=$?
set -e
sed 's/^/  | /' "$work/out2"
check "try-it ended with 130 after SIGINT (was $code)" test "$code" = 130
check "the three jobs ended as expected" jobs_as_expected "$work/out2"
check "it said that it stopped everything" grep -q 'Stopped everything try-it started' "$work/out2"
check "nothing left after SIGINT" nothing_left "$run_dir"
exit "$status"
