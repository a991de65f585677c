#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/lumaquill
