#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (CTest's summary), then the
# sanitizer lane: the core's and the server's suites again under ASan+UBSan. A failed test or
# any sanitizer report in either fails the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./scripts/install-deps.sh
./scripts/build.sh
status=0
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)") || status=$?
./scripts/sanitize.sh --lane || status=1
exit $status
