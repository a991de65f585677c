#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring whose
# files live in a temporary HOME (a missing HOME makes every keyring call hang), and removes
# everything afterwards. Usage: with_keyring.sh PROGRAM [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/lumaquill-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
export LUMAQUILL_TEST_KEYRING=1
dbus-run-session -- sh -c '
  printf %s lumaquill-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  status=0
  "$@" || status=$?
  # The daemon would notice the bus going away; end it now so nothing outlives the test.
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk "/uint32/ {print \$2}")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit $status
' with_keyring "$@"
