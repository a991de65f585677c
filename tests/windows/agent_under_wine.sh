#!/usr/bin/env bash
# The whole agent under Wine: lumaquill.exe (with the tests' stand-in pdfium.dll beside it)
# starts in the check's Wine prefix, keeps its keys in the prefix's Credential Manager and
# its history in the prefix's APPDATA, serves its page to curl on the Linux side (token and origin
# rules as on Linux), and prints a PDF job that comes through the test relay on the check's
# private CUPS: the callback says success, the history says success, and the printer got the
# job with its copies and on A4. The job also asks for two-sided printing, which the agent merges
# into the ticket through Wine's Print Ticket services; Wine's merge drops it, so the printer is
# not asked whether it got it (tests/windows/pdf_print_test.cpp shows duplex reaching the printer
# through stand-ins for the driver's services).
#
#   agent_under_wine.sh BUILD_DIR
#
# Needs what scripts/windows-check.sh sets up: WINEPREFIX with a running wineserver, CUPS_SERVER
# and LUMAQUILL_TEST_CUPS_OUT of the private CUPS, and LUMAQUILL_TEST_RELAY, the test relay of
# the Linux build. Without them it is skipped (exit 77).
set -euo pipefail
build="$1"
if [[ -z ${WINEPREFIX:-} || -z ${LUMAQUILL_TEST_CUPS_OUT:-} || ! -x ${LUMAQUILL_TEST_RELAY:-} ]]; then
  echo "skipped: needs the Wine prefix, private CUPS and test relay of scripts/windows-check.sh"
  exit 77
fi
queue=Lumaquill_Office
work="$(mktemp -d "${TMPDIR:-/tmp}/lumaquill-agent-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- agent's standard error" >&2
  cat "$work/agent.err" >&2 2>/dev/null || true
  exit 1
}
# Waits (up to about 60 s) until the command succeeds.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  fail "timed out waiting for $what"
}
json() { /usr/bin/python3 -c 'import json,sys
v = json.load(sys.stdin)
for k in sys.argv[1:]: v = v[int(k)] if isinstance(v, list) else v[k]
print(v)' "$@"; }

# The agent and the library beside it, in a folder of their own.
mkdir -p "$work/bin" "$work/files"
cp "$build/lumaquill.exe" "$work/bin/"
cp "$build/tests/pdfium/pdfium.dll" "$work/bin/"
"$(dirname "${BASH_SOURCE[0]}")/../../scripts/sample-pdf.py" "$work/files/invoice.pdf" --pages 2

"$LUMAQUILL_TEST_RELAY" --files "$work/files" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
wait_for "the test relay" test -s "$work/relay.out"
relay=$(head -1 "$work/relay.out" | json endpoint)

# The page opener writes the address it was given where this script reads it: cmd's echo,
# appended to a file in the agent's working folder (BROWSER separates commands by colons, so the
# file is named without a drive). That address is the file's that leads to the page, never the
# page's own: the page's address, with its token, is read from that file.
pages_file="$work/pages"
(cd "$work" && BROWSER="cmd /c echo %s>>pages" LUMAQUILL_RELAY_URL="$relay" \
  exec wine "$work/bin/lumaquill.exe" </dev/null >"$work/agent.out" 2>"$work/agent.err") &
agent=$!
pids+=("$agent")
wait_for "the page to be opened" grep -qs '^file:' "$pages_file"
handed=$(head -1 "$pages_file" | tr -d '\r ')
page_file=$(wine winepath -u "${handed#file:///}" 2>/dev/null | tr -d '\r')
page=$(grep -o -m 1 'http://127\.0\.0\.1:[0-9]*/#[0-9a-f]*' "$page_file") || fail "$handed leads to no page"
port=${page#http://127.0.0.1:}
port=${port%%/*}
token=${page##*#}
base=http://127.0.0.1:$port
echo "agent serves $base (token of ${#token} characters)"
! grep -q "$token" "$pages_file" || fail "the token was on the opener's command line"
grep -q "secrets kept in: credential-manager" "$work/agent.err" || fail "the agent does not keep its secrets in the Credential Manager"

# The page and its guard, as on Linux.
status=$(curl -sS -o "$work/index.html" -w '%{http_code}' "$base/")
[[ $status == 200 ]] || fail "the page answered $status"
grep -qi "<html" "$work/index.html" || fail "the page is not HTML"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Origin: $base" "$base/api/history")
[[ $status == 401 ]] || fail "the API without a token answered $status"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Origin: http://evil.example" -H "x-auth-token: $token" \
  "$base/api/history")
[[ $status == 403 ]] || fail "a foreign origin with the token got $status"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Sec-Fetch-Site: cross-site" -H "x-auth-token: $token" \
  "$base/api/history")
[[ $status == 403 ]] || fail "a cross-site request with the token got $status"
status=$(curl -sS -o /dev/null -w '%{http_code}' -H "Origin: $base" -H "x-auth-token: $token" "$base/api/history")
[[ $status == 200 ]] || fail "the API with the token answered $status"

curl -sN -H "Origin: $base" "$base/api/events?t=$token" >"$work/events" 2>/dev/null &
pids+=($!)
api() {  # METHOD PATH [JSON]: the body, then the status on a line of its own
  local args=(-sS -X "$1" -H "x-auth-token: $token" -H "Origin: $base" -H "Sec-Fetch-Site: same-origin" -w '\n%{http_code}')
  [[ $# -lt 3 ]] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$base$2"
}
wait_for "the event stream's summary" grep -qs '^event: *summary' "$work/events"

answer=$(api POST "/api/credentials/$queue" '{"label":"Wine"}')
[[ ${answer##*$'\n'} == 204 ]] || fail "creating the printer ID failed: $answer"
answer=$(api GET "/api/credentials/search?q=Wine")
handle=$(json 0 handle <<<"${answer%$'\n'*}")
answer=$(api POST /api/reveal "{\"kind\":\"credential\",\"printer\":\"$queue\",\"handle\":\"$handle\"}")
printer_id=$(json value <<<"${answer%$'\n'*}")
[[ ${#printer_id} == 64 ]] || fail "no printer ID: $answer"

out="$LUMAQUILL_TEST_CUPS_OUT/$queue.ps"
rm -f "$out"
# The relay takes the job once the agent has subscribed to the printer ID.
body=$(printf '{"url":"%s/files/invoice.pdf","copies":2,"duplex":"Two-sided long edge","pageSize":"A4","id":"wine-1","callbackUrl":"%s/callback/wine-1"}' "$relay" "$relay")
message=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"data": sys.argv[1]}))' "$body")
published() { [[ $(curl -sS -o /dev/null -w '%{http_code}' -X POST --data-binary "$message" "$relay/publish/$printer_id") == 200 ]]; }
wait_for "the relay to take the job" published
called_back() { [[ $(curl -sS "$relay/callbacks" | json 0 body 2>/dev/null) == *wine-1* ]]; }
wait_for "the job's callback" called_back
callback=$(curl -sS "$relay/callbacks" | json 0 body)
echo "callback: $callback"
[[ $(json success <<<"$callback") == True ]] || fail "the job failed: $callback"

answer=$(api GET /api/history)
echo "history: ${answer%$'\n'*}" | head -c 600; echo
[[ $(json items 0 printResult <<<"${answer%$'\n'*}") == success ]] || fail "the history does not say success"

printed_whole() { grep -q '%%EOF' "$out" 2>/dev/null; }
wait_for "the printer's output" printed_whole
# The job is named after the file the agent printed: its download.
grep -qE '^%%Title: .*\.pdf' "$out" || fail "the printer did not get a job named after the PDF"
# The printer's default is Letter and one copy: A4 and two copies came through the job's ticket.
for expected in "*PageSize A4" "numcopies(2)" "%%Pages: 2"; do
  grep -qF -- "$expected" "$out" || fail "the printer did not get $expected"
done
echo "the printer got $(grep -m1 "^%%Title" "$out" | tr -d "\r"): A4, 2 copies, 2 pages"
echo "PASSED"
