#!/usr/bin/env bash
# The Windows build, checked under Wine: installs what it needs, cross-builds the libraries
# Debian has no mingw build of (cached, scripts/build-windows-deps.sh), builds the preset
# "windows" in build-windows/ (lumaquill.exe and the tests), makes a fresh Wine prefix and runs
# the Windows tests in it: the portable unit tests, those of platform/windows, PDF printing
# through GDI with a stand-in pdfium.dll, and the whole agent driven from the Linux side through
# the Linux build's test relay. Ends with CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
started=$SECONDS

"$root/scripts/install-deps.sh" "$root/scripts/packages-windows.txt"
LUMAQUILL_WINDOWS_DEPS="$("$root/scripts/build-windows-deps.sh" | tail -1)"
export LUMAQUILL_WINDOWS_DEPS
echo "dependencies ready after $((SECONDS - started)) s"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The Linux side of the agent's test: the test relay of the default preset (in build/, or the
# build folder LUMAQUILL_LINUX_BUILD names), whose build also makes the page in web/dist that
# the Windows build embeds. LUMAQUILL_TEST_RELAY set (to a relay program, or empty to skip the
# agent's test) leaves the Linux build alone.
if [[ -z ${LUMAQUILL_TEST_RELAY+set} ]]; then
  linux_build="${LUMAQUILL_LINUX_BUILD:-$root/build}"
  "$root/scripts/install-deps.sh"
  if [[ ! -f "$linux_build/CMakeCache.txt" ]]; then
    cmake --preset default -B "$linux_build" "${launcher[@]}" >/dev/null
  fi
  nice -n 10 cmake --build "$linux_build" -j 2 --target lumaquill-test-relay
  export LUMAQUILL_TEST_RELAY="$linux_build/tests/lumaquill-test-relay"
  echo "test relay ready after $((SECONDS - started)) s"
fi

cmake --preset windows -DLUMAQUILL_WINDOWS_DEPS="$LUMAQUILL_WINDOWS_DEPS" "${launcher[@]}" >/dev/null
nice -n 10 cmake --build build-windows -j 2
echo "built after $((SECONDS - started)) s"

# A fresh prefix for every run: nothing of an earlier run (credentials, files) is seen.
work="$(mktemp -d "${TMPDIR:-/tmp}/lumaquill-wine-XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display for the tray icon: Wine's notification area needs one.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { cat "$work/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# A private cupsd whose queues Wine lists as its printers (CUPS_SERVER). Its data folder types
# PDF by content only: Wine names a GDI job after the document and sends PostScript, which
# cupsd would otherwise take for PDF by the ".pdf" in the name.
cups="$work/cups"
mkdir -p "$cups"/{etc/ppd,spool/tmp,cache,state,log,run,out}
cp -r /usr/share/cups "$cups/data"
sed -i 's/^\(application\/pdf[[:space:]]*\)pdf /\1/' "$cups/data/mime/mime.types"
chmod 755 "$work" "$cups"
chgrp lp "$cups/spool" "$cups/spool/tmp" "$cups/out"
chmod 0710 "$cups/spool"; chmod 01770 "$cups/spool/tmp"; chmod 0770 "$cups/out"
cups_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$cups/etc/cups-files.conf" <<CONF
ServerRoot $cups/etc
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
Printcap $cups/run/printcap
SystemGroup root lpadmin
User lp
Group lp
FileDevice Yes
ServerBin /usr/lib/cups
DataDir $cups/data
CONF
cat > "$cups/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$cups_port
Listen $cups/run/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
LogLevel info
MaxJobs 0
PreserveJobFiles Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" 2>"$cups/log/cupsd.log" &
pids+=($!)
export CUPS_SERVER="127.0.0.1:$cups_port"
cups_up() { lpstat -r 2>/dev/null | grep -q "is running"; }
for _ in $(seq 100); do cups_up && break; sleep 0.1; done
cups_up || { cat "$cups/log/error_log" "$cups/log/cupsd.log" 2>/dev/null; echo "cupsd did not start" >&2; exit 1; }
# Two PostScript printers writing what they get to files: the tests read the paper size,
# duplex and copies that reached them.
for queue in Lumaquill_Office Lumaquill_Label; do
  lpadmin -p "$queue" -E -v "file://$cups/out/$queue.ps" -m drv:///sample.drv/generic.ppd
done
lpadmin -d Lumaquill_Office
export LUMAQUILL_TEST_CUPS_OUT="$cups/out"

# Two small web servers on the Linux side: plain HTTP, and HTTPS with a self-signed certificate
# that the Windows side must refuse.
web="$work/web"
mkdir -p "$web/files"
echo "lumaquill fixture" > "$web/files/fixture.txt"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$web/key.pem" -out "$web/cert.pem" 2>/dev/null
cat > "$web/serve.py" <<'PY'
import functools, http.server, ssl, sys
tls, folder, port_file = sys.argv[1] == "tls", sys.argv[2], sys.argv[3]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
python3 "$web/serve.py" plain "$web/files" "$web/http.port" 2>"$web/http.log" &
pids+=($!)
python3 "$web/serve.py" tls "$web/files" "$web/https.port" "$web/cert.pem" "$web/key.pem" 2>"$web/https.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$web/http.port" && -s "$web/https.port" ]] && break; sleep 0.1; done
export LUMAQUILL_TEST_HTTP_URL="http://127.0.0.1:$(cat "$web/http.port")/fixture.txt"
export LUMAQUILL_TEST_HTTPS_URL="https://127.0.0.1:$(cat "$web/https.port")/fixture.txt"
wineboot -i >/dev/null 2>&1
wineserver -w
wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
wineserver -w
# One server for the whole run: a cold one costs about two seconds per program.
wineserver -p
echo "Wine prefix ready after $((SECONDS - started)) s"

status=0
ctest --test-dir build-windows --output-on-failure --timeout 600 -j 2 || status=$?
echo "windows-check: $((SECONDS - started)) s in all"
exit $status
