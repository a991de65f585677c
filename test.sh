#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./scripts/install-deps.sh
./scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"
