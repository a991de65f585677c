#!/bin/sh
# Runs a Windows program under Wine for CTest (the Windows build's emulator). The program's
# output goes through a file: the first program in a fresh prefix starts Wine's own background
# processes, which would otherwise keep CTest's pipe open, and CTest would wait for them until
# its time-out.
log="$(mktemp "${TMPDIR:-/tmp}/lumaquill-wine-run-XXXXXX")"
wine "$@" >"$log" 2>&1 </dev/null
status=$?
cat "$log"
rm -f "$log"
exit $status
