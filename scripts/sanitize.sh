#!/usr/bin/env bash
# Runs the tests under the sanitizers and fails on any failed test or any sanitizer report.
#
#   scripts/sanitize.sh          the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#                                (build-sanitize/), then the concurrency-heavy suites under
#                                ThreadSanitizer (build-tsan/)
#   scripts/sanitize.sh --tsan   only the ThreadSanitizer part
#   scripts/sanitize.sh --lane   the lane ./test.sh runs: ASan+UBSan over the core's and the
#                                server's unit suites; builds only what those need. TSan is left
#                                out: a second instrumented build of the core would take the lane
#                                far past its budget of about 12 minutes on a clean 2-core machine
#
# Every instrumented process writes its reports into build-*/sanitizer-reports/, the agent
# processes the whole-agent tests start included (they inherit the options below), so a report
# from a child that its test never looks at still fails the run. Builds and runs go under
# nice -n 10: the machine is shared.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

part=all
case "${1:-}" in
  --lane) part=lane ;;
  --tsan) part=tsan ;;
  "") ;;
  *) echo "usage: $0 [--lane | --tsan]" >&2; exit 2 ;;
esac

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null && [[ -z "${CCACHE_DISABLE:-}" ]]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# Test programs by suite. The TSan set is what runs threads against each other: the job flow,
# the management server and its event bus, the history, the blocking pool, callbacks, the
# runtime and the running agent.
tsan_suites=(job_flow_test mgmt_server_test mgmt_parts_test history_test callback_queue_test
             kept_warm_test pipeline_test runtime_test realtime_client_test download_test
             agent_process_test)
# The lane: the core's and the server's own suites, none that drives LibreOffice or Chromium.
lane_asan_suites=(history_test job_test job_flow_test callback_queue_test mgmt_parts_test
                  mgmt_server_test realtime_client_test sse_reader_test settings_test base64_test
                  text_case_test file_type_test download_test pipeline_test kept_warm_test
                  print_schema_reader_test print_ticket_test print_ticket_writer_test
                  ipp_print_schema_test ticket_merge_test runtime_test)

configure() {  # preset
  local dir=build-$1
  if [[ ! -f $dir/build.ninja ]]; then
    cmake --preset "$1" -DLUMAQUILL_WEB=OFF "${launcher[@]}" >/dev/null
  fi
}

build() {  # folder targets...
  local dir=$1; shift
  nice -n 10 cmake --build "$dir" --parallel "$jobs" ${1:+--target "$@"}
}

# A ctest label regex that matches exactly the tests of the given programs (sanitizer builds
# label every test with its program's name).
suite_regex() {
  local IFS='|'
  echo "^($*)\$"
}

failed=0
# die_after_fork=0: the history's kill test forks its writer from the threaded test program and
# kills it mid-write; the child's own threads are what it checks, and TSan would otherwise end
# the child at its first thread.
run() {  # folder label ctest-args...
  local dir=$1 label=$2; shift 2
  local reports=$root/$dir/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  echo "== $label"
  local status=0
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$root/scripts/tsan.supp:log_path=$reports/tsan" \
    nice -n 10 ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 900 -j "$jobs" "$@" || status=$?
  local found
  found=$(find "$reports" -type f | sort)
  if [[ -n $found ]]; then
    echo "== $label: sanitizer reports"
    for f in $found; do echo "--- $f"; cat "$f"; done
    status=1
  fi
  echo "== $label: $([[ $status == 0 ]] && echo clean || echo FAILED)"
  [[ $status == 0 ]] || failed=1
}

# Each part is built and then run, so the first part's reports come before the second build.
if [[ $part == lane ]]; then
  configure sanitize
  build build-sanitize lumaquill_imaging "${lane_asan_suites[@]}"
  run build-sanitize "ASan+UBSan (lane)" -L "$(suite_regex "${lane_asan_suites[@]}")"
else
  if [[ $part == all ]]; then
    configure sanitize
    build build-sanitize
    run build-sanitize "ASan+UBSan (whole suite)"
  fi
  configure tsan
  build build-tsan lumaquill lumaquill_imaging "${tsan_suites[@]}"
  run build-tsan "TSan (concurrency suites)" -L "$(suite_regex "${tsan_suites[@]}")"
fi
exit $failed
