#!/usr/bin/env bash
# Builds the management page into web/dist (index.html, app-icon.png, assets/).
# Installs the locked npm packages first, but only when node_modules is missing or
# package-lock.json has changed since the last install.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

stamp=node_modules/.lumaquill-lock.sha256
lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || "$(cat "$stamp")" != "$lock_hash" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" >"$stamp"
fi
npx --no-install vite build --logLevel warn
