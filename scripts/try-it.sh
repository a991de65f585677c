#!/usr/bin/env bash
# Tries the agent on this machine in a minute: starts it against a local stand-in relay, prints
# to the machine's printer or to a virtual one, creates a printer ID, opens the page, and sends
# three sample jobs (a PDF, an encrypted PDF, one that fails). Ctrl-C stops everything it started
# and removes its temporary folder.
#
# scripts/try-it.sh [options]
#   --virtual-printer   print to a private virtual printer even when the machine has a printer
#   --non-interactive   ask nothing, open no browser, use the virtual printer, and end once the
#                       three jobs ended: exit 0 when each ended as expected, 1 otherwise
#   --stay              with --non-interactive: keep running after the check until a signal
#   --build-dir DIR     use the agent built in DIR, without installing or building
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

interactive=1
[[ -t 0 && -t 1 ]] || interactive=0
virtual=0
stay=0
build_dir=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --virtual-printer) virtual=1 ;;
    --non-interactive) interactive=0 ;;
    --stay) stay=1 ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done
[[ $interactive == 1 ]] || virtual=1

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
info() { printf '    %s\n' "$*"; }
fail() { printf '\ntry-it: %s\n' "$*" >&2; exit 1; }
json() { /usr/bin/python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v,list) else v[k]
print(v if isinstance(v,str) else json.dumps(v))' "$@"; }

# Everything started here is stopped on the way out, newest first, and the folder goes.
pids=()
tmp=""
stop_all() {
  local status=$?
  trap - EXIT
  trap '' INT TERM HUP  # a second Ctrl-C must not cut the clean-up short
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -z $tmp ]] || rm -rf "$tmp"
  [[ $status == 0 || $status == 130 ]] && [[ -n $tmp ]] && info "Stopped everything try-it started and removed $tmp."
  exit "$status"
}
trap stop_all EXIT
trap 'printf "\n"; step "Stopping (Ctrl-C)"; exit 130' INT TERM HUP

# Waits until the file has a first line and prints it.
first_line() {
  local file=$1 what=$2 pid=$3
  for _ in $(seq 600); do
    if [[ -s $file ]] && head -n1 "$file" | grep -q .; then head -n1 "$file"; return; fi
    kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready"
    sleep 0.1
  done
  fail "$what was not ready after a minute"
}

if [[ -z $build_dir ]]; then
  step "Installing what is missing and building (as ./run.sh does)"
  ./scripts/install-deps.sh
  ./scripts/build.sh
  build_dir=$root/build
fi
agent=$build_dir/lumaquill
relay_program=$build_dir/tests/lumaquill-test-relay
printer_program=$build_dir/tests/lumaquill-virtual-printer
for program in "$agent" "$relay_program" "$printer_program"; do
  [[ -x $program ]] || fail "$program is missing: build first (./scripts/build.sh)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumaquill-try.XXXXXX")
chmod 0711 "$tmp"  # the virtual printer's spooler runs its filters as lp
mkdir -p "$tmp/files"

step "Choosing a printer"
queue=""
cups_env=()
output=""
if [[ $virtual == 0 ]] && machine_queues=$(timeout 5 lpstat -e 2>/dev/null) && [[ -n $machine_queues ]]; then
  default=$(timeout 5 lpstat -d 2>/dev/null | sed -n 's/^system default destination: //p')
  candidate=${default:-$(head -n1 <<<"$machine_queues")}
  info "This machine's CUPS has a printer: $candidate"
  read -r -p "    Print two sample pages on '$candidate'? [y/N] (no: a virtual printer) " answer || answer=""
  [[ $answer == [yY]* ]] && queue=$candidate
fi
if [[ -z $queue ]]; then
  info "Starting a private CUPS with a virtual IPP printer (nothing touches the machine's CUPS)"
  TMPDIR=$tmp "$printer_program" >"$tmp/printer.out" 2>"$tmp/printer.err" &
  pids+=($!)
  ready=$(first_line "$tmp/printer.out" "the virtual printer" "${pids[-1]}") ||
    fail "the virtual printer did not start: $(tail -n 20 "$tmp/printer.err")"
  queue=$(json queue <<<"$ready")
  output=$(json output <<<"$ready")
  cups_env=(CUPS_SERVER="$(json cups_server <<<"$ready")" CUPS_SERVERROOT="$(json cups_serverroot <<<"$ready")")
  info "Virtual printer '$queue' on CUPS at ${cups_env[0]#*=}; what it prints lands in $output"
fi

step "Starting the test relay (a local stand-in for the relay and a platform's web server)"
"$relay_program" --files "$tmp/files" >"$tmp/relay.out" 2>"$tmp/relay.err" &
pids+=($!)
ready=$(first_line "$tmp/relay.out" "the test relay" "${pids[-1]}") ||
  fail "the test relay did not start: $(tail -n 20 "$tmp/relay.err")"
relay=$(json endpoint <<<"$ready")
info "Relay at $relay (realtime API at $relay/api/realtime, jobs go in at $relay/publish/<printer ID>)"

step "Starting the agent with LUMAQUILL_RELAY_URL=$relay"
home=$tmp/agent
mkdir -p -m 0700 "$home" "$home/run" "$home/tmp" "$home/home"
# The agent hands its browser a file that leads to the page: the page's address is read from it.
printf '#!/bin/sh\ngrep -o -m 1 "http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*" "${1#file://}" >> "%s/pages"\n' "$tmp" \
  >"$tmp/record-page.sh"
chmod 0700 "$tmp/record-page.sh"
# A home of its own: its data, keys (in files, not your keyring) and lock live in the folder.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u JOURNAL_STREAM -u LUMAQUILL_PORT \
  HOME="$home/home" APPDATA="$home/appdata" LOCALAPPDATA="$home/local" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" \
  BROWSER="$tmp/record-page.sh" LUMAQUILL_RELAY_URL="$relay" "${cups_env[@]}" "$agent" </dev/null &
agent_pid=$!
pids+=("$agent_pid")
page=$(first_line "$tmp/pages" "the agent" "$agent_pid") || exit 1
port=${page#http://127.0.0.1:}
port=${port%%/*}
token=${page##*#}
base=http://127.0.0.1:$port
info "The agent serves its page at $page"

# An open event stream is what an open page is: it keeps the page's token and lets the API
# reveal a printer ID and the public key.
curl -sN -H "Origin: $base" "$base/api/events?t=$token" >"$tmp/events" 2>/dev/null &
pids+=($!)
api() {  # METHOD PATH [JSON]: the body, then the status on a line of its own
  local args=(-sS -X "$1" -H "x-auth-token: $token" -H "Origin: $base" -H "Sec-Fetch-Site: same-origin" -w '\n%{http_code}')
  [[ $# -lt 3 ]] || args+=(-H 'Content-Type: application/json' --data-binary "$3")
  curl "${args[@]}" "$base$2"
}
for _ in $(seq 100); do grep -q '^event: *summary' "$tmp/events" 2>/dev/null && break; sleep 0.1; done

step "Creating a printer ID for '$queue'"
quoted=$(/usr/bin/python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$queue")
answer=$(api POST "/api/credentials/$quoted" '{"label":"Try it"}')
[[ ${answer##*$'\n'} == 204 ]] || fail "creating the printer ID failed: $answer"
answer=$(api GET "/api/credentials/search?q=Try%20it")
handle=$(json 0 handle <<<"${answer%$'\n'*}")
reveal=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"kind":"credential","printer":sys.argv[1],"handle":sys.argv[2]}))' "$queue" "$handle")
answer=$(api POST /api/reveal "$reveal")
printer_id=$(json value <<<"${answer%$'\n'*}")
answer=$(api POST /api/reveal '{"kind":"host","field":"public_key"}')
public_key=$(json value <<<"${answer%$'\n'*}")
[[ ${#printer_id} == 64 && -n $public_key ]] || fail "could not read the printer ID or the public key"
info "Printer ID ${printer_id:0:8}… (label \"Try it\"); the agent subscribed to it at the relay"
info "Device public key ${public_key:0:24}… (${#public_key} characters)"

step "Opening the page"
if [[ $interactive == 1 && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]] && command -v xdg-open >/dev/null; then
  # A session of its own: a browser it starts is yours, and Ctrl-C here must not reach it.
  setsid -f xdg-open "$page" >/dev/null 2>&1 </dev/null || info "xdg-open failed: open the address above in a browser"
  info "Opened $page in your browser"
else
  info "Open $page in a browser on this machine (the token after # lets it in)"
fi

step "Sending three sample jobs through the relay"
# Two small one-page PDFs with a line of text each.
scripts/sample-pdf.py "$tmp/files/sample.pdf" --text "Lumaquill: a plain PDF job"
scripts/sample-pdf.py "$tmp/files/sample-encrypted.pdf" --text "Lumaquill: this job travelled encrypted"
job() {  # ID FILE [OPTION JSON]: a job with its callback to the stand-in platform
  printf '{"url":"%s/files/%s","copies":1,"id":"%s","callbackUrl":"%s/callback/%s"%s}' \
    "$relay" "$2" "$1" "$relay" "$1" "${3:+,$3}"
}
publish() {  # MESSAGE: hands the relay the message for the printer ID
  local answer
  answer=$(curl -sS -w '\n%{http_code}' -X POST --data-binary "$1" "$relay/publish/$printer_id")
  [[ ${answer##*$'\n'} == 200 ]] || fail "the relay could not deliver the job: $answer"
}
plain=$(job try-plain-pdf sample.pdf)
publish "$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"data": sys.argv[1]}))' "$plain")"
info "1. a PDF, plain JSON:           $plain"
encrypted=$(job try-encrypted-pdf sample-encrypted.pdf)
publish "$(/usr/bin/python3 docs/examples/encrypt_job.py "$public_key" "$encrypted")"
info "2. a PDF, encrypted to the device's public key (docs/examples/encrypt_job.py)"
failing=$(job try-failing sample.pdf '"pageSize":"Napkin"')
publish "$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"data": sys.argv[1]}))' "$failing")"
info "3. a PDF on a paper size no printer has: $failing"

step "Waiting for the three jobs to end (each calls back to the stand-in platform)"
for _ in $(seq 1200); do
  [[ $(curl -sS "$relay/callbacks" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))') -ge 3 ]] && break
  sleep 0.1
done
callbacks=$(curl -sS "$relay/callbacks")
history=$(api GET /api/history)
report=$(/usr/bin/python3 - "$callbacks" "${history%$'\n'*}" "$base" "$token" <<'PY'
import json, sys, urllib.request
callbacks = {json.loads(c["body"])["id"]: json.loads(c["body"]) for c in json.loads(sys.argv[1])}
base, token = sys.argv[3], sys.argv[4]
records = {}
for item in json.loads(sys.argv[2])["items"]:
    request = urllib.request.Request(f"{base}/api/history/{item['id']}", headers={
        "x-auth-token": token, "Origin": base, "Sec-Fetch-Site": "same-origin"})
    detail = json.load(urllib.request.urlopen(request))
    records[detail["externalId"]] = detail
expected = {"try-plain-pdf": ("success", False), "try-encrypted-pdf": ("success", True), "try-failing": ("failed", False)}
good = True
for n, (external, (result, encrypted)) in enumerate(expected.items(), 1):
    record, callback = records.get(external, {}), callbacks.get(external)
    line = f"{n}. {external}: printResult {record.get('printResult')}, encrypted {str(record.get('encrypted')).lower()}"
    if record.get("printError"):
        line += f", printError \"{record['printError']}\""
    line += f"; callback {json.dumps(callback, separators=(',', ':')) if callback else 'not received'}"
    ok = (record.get("printResult") == result and record.get("encrypted") == encrypted and callback is not None
          and callback["success"] == (result == "success")
          and (result == "success" or "does not support paper size 'Napkin'" in (record.get("printError") or "")))
    good = good and ok
    print(("    " if ok else "    UNEXPECTED ") + line)
print("ok" if good else "bad")
PY
)
printf '%s\n' "${report%$'\n'*}"
[[ ${report##*$'\n'} == ok ]] && as_expected=1 || as_expected=0

if [[ -n $output ]]; then
  for _ in $(seq 600); do
    [[ $(find "$output" -maxdepth 1 -type f ! -name '*.attrs' | wc -l) -ge 2 ]] && break
    sleep 0.1
  done
  step "What the virtual printer received, in $output"
  find "$output" -maxdepth 1 -type f ! -name '*.attrs' ! -name '*.prn' -printf '    %f (%s bytes)\n' | sort
  info "(the folder goes when try-it stops: copy what you want to keep first)"
else
  step "The two PDFs went to '$queue' on this machine's CUPS (lpstat -W completed -o '$queue')"
fi

if [[ $interactive == 0 ]]; then
  [[ $as_expected == 1 ]] || fail "the sample jobs did not end as expected"
  step "All three jobs ended as expected"
  [[ $stay == 1 ]] || exit 0
fi
step "Try more: the page is $page"
info "Send your own jobs: curl -X POST --data-binary '{\"data\":\"{\\\"url\\\":\\\"$relay/files/sample.pdf\\\"}\"}' $relay/publish/$printer_id"
info "The guide for platforms: docs/integrating.md"
step "Press Ctrl-C to stop the agent, the relay$([[ -n $output ]] && printf ' and the virtual printer') and remove $tmp"
wait "$agent_pid" 2>/dev/null || true
fail "the agent ended"
