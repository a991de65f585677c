#!/usr/bin/env bash
# Proves the Debian package on a clean Debian 12 system:
#   1. builds the package and runs lintian. The build folder is build-package/ (the page
#      included, no tests), or the one given, which must be configured with the page
#      (LUMAQUILL_WEB=ON); only the package's targets are built there;
#   2. makes a fresh Debian 12 root with debootstrap (the minimal base is made once and kept in
#      build/package-check/base; downloaded packages are kept in build/package-check/apt-cache);
#   3. installs the package there with apt, without its Recommends, so its declared
#      dependencies alone are resolved from the Debian mirror;
#   4. starts /usr/bin/lumaquill inside it as an ordinary user with a private environment (its
#      own XDG folders, a relay address where nothing listens, BROWSER recording the page),
#      checks its start-up lines, that the management page answers and that the environment
#      check reports Chromium and LibreOffice missing; stops it with SIGTERM;
#   5. removes and purges the package (and what apt installed for it) and checks that nothing
#      of it is left but the user's data.
# Takes minutes; ./test.sh does not run it. Needs root (debootstrap, chroot) and the Debian mirror.
#
#   scripts/package-check.sh [BUILD_FOLDER]      DEBIAN_MIRROR=... overrides http://deb.debian.org/debian
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$here/build/package-check
build=$(realpath -m "${1:-$here/build-package}")
base=$work/base
root=$work/root
apt_cache=$work/apt-cache
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
started=$(date +%s)

step() { printf '\n== [%4ds] %s\n' $(($(date +%s) - started)) "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

[[ $(id -u) -eq 0 ]] || fail "run as root (debootstrap and chroot need it)"

mounted=()
agent_pid=
cleanup() {
  if [[ -n $agent_pid ]] && kill -0 "$agent_pid" 2>/dev/null; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_in_root() {  # mount_in_root ARGS... TARGET
  mount "$@"
  mounted+=("${@: -1}")
}

step "tools"
"$here/scripts/install-deps.sh"
"$here/scripts/install-deps.sh" "$here/scripts/packages-package-check.txt"

step "build the package"
mkdir -p "$work"
if [[ ! -f $build/build.ninja ]]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMAQUILL_TESTS=OFF -DLUMAQUILL_BENCH=OFF -DLUMAQUILL_WEB=ON "${launcher[@]}" >/dev/null
fi
grep -q '^LUMAQUILL_WEB:BOOL=ON$' "$build/CMakeCache.txt" || fail "$build is configured without the page (LUMAQUILL_WEB=OFF)"
targets=(lumaquill lumaquill_imaging lumaquill_package_files)
if grep -q '^LUMAQUILL_TRAY:BOOL=ON$' "$build/CMakeCache.txt"; then targets+=(lumaquill_tray); fi
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
rm -f "$build"/lumaquill_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/lumaquill_*_amd64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "no package made"
deb=${debs[0]}
echo "$(basename "$deb"), $(du -h "$deb" | cut -f1)"
dpkg-deb --field "$deb" Package Version Depends Recommends

step "lintian"
lintian --info --display-info "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

step "Debian 12 root"
if [[ ! -f $base/.complete ]]; then
  rm -rf "$base.partial"
  debootstrap --variant=minbase bookworm "$base.partial" "$mirror"
  touch "$base.partial/.complete"
  rm -rf "$base"
  mv "$base.partial" "$base"
fi
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$apt_cache"
mount_in_root -t proc proc "$root/proc"
mount_in_root --bind /dev "$root/dev"
mount_in_root --bind "$apt_cache" "$root/var/cache/apt/archives"
in_root apt-get update -qq
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/packages-before.txt"
(cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./var/cache/apt -o -path ./var/lib/apt/lists -o -path ./tmp \) -prune -o -print | sort) \
  >"$work/files-before.txt"

step "install with apt (Depends only)"
cp "$deb" "$root/tmp/"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log"; fail "apt-get install"; }
echo "$(($(in_root dpkg-query -W -f '${Package}\n' | wc -l) - $(wc -l <"$work/packages-before.txt"))) packages installed"
for f in /usr/bin/lumaquill /usr/lib/lumaquill/lumaquill-imaging.so /usr/lib/lumaquill/lumaquill-tray.so \
  /usr/lib/systemd/user/lumaquill.service /usr/lib/systemd/user/graphical-session.target.wants/lumaquill.service \
  /etc/xdg/autostart/lumaquill.desktop /usr/share/applications/lumaquill.desktop \
  /usr/share/icons/hicolor/32x32/apps/lumaquill.png /usr/share/man/man1/lumaquill.1.gz; do
  [[ -e $root$f ]] || fail "not installed: $f"
done
# Every library the program and its modules link resolves inside the root.
for f in /usr/bin/lumaquill /usr/lib/lumaquill/lumaquill-imaging.so /usr/lib/lumaquill/lumaquill-tray.so; do
  if in_root ldd "$f" | grep -q 'not found'; then in_root ldd "$f" | grep 'not found'; fail "$f: missing libraries"; fi
done
echo "files in place; ldd finds every library"

step "run the agent as a user with a private environment"
in_root useradd --create-home --uid 4711 tester
home=/home/tester
# The agent hands its browser a file that leads to the page: the page's address is read from it.
cat >"$root$home/record-page" <<'SCRIPT'
#!/bin/sh
grep -o -m 1 'http://127\.0\.0\.1:[0-9]*/#[0-9a-f]*' "${1#file://}" >> "$HOME/opened"
SCRIPT
chmod 0755 "$root$home/record-page"
install -d -o 4711 -g 4711 -m 0700 "$root/run/user/4711"
: >"$work/agent.err"
chroot --userspec=4711:4711 "$root" env -i PATH=/usr/bin:/bin HOME=$home USER=tester LANG=C.UTF-8 \
  XDG_RUNTIME_DIR=/run/user/4711 XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache \
  XDG_CONFIG_HOME=$home/.config BROWSER="$home/record-page" LUMAQUILL_RELAY_URL=http://127.0.0.1:9 \
  /usr/bin/lumaquill 2>"$work/agent.err" &
agent_pid=$!
for _ in $(seq 1 300); do
  [[ -s $root$home/opened ]] && grep -q 'management page at' "$work/agent.err" && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.err"; fail "the agent ended"; }
  sleep 0.1
done
page=$(head -1 "$root$home/opened" 2>/dev/null || true)
[[ $page =~ ^http://127\.0\.0\.1:([0-9]+)/#([0-9a-f]{16})$ ]] || { cat "$work/agent.err"; fail "no page opened: '$page'"; }
port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
echo "the agent opened its page on port $port"
status=$(curl -s -o "$work/page.html" -w '%{http_code}' "http://127.0.0.1:$port/")
[[ $status == 200 ]] && grep -qi '<html' "$work/page.html" || fail "the page answered $status"
echo "GET / answers 200 with the page ($(wc -c <"$work/page.html") bytes)"
curl -s -N --max-time 5 -H "x-auth-token: $token" -H "Origin: http://127.0.0.1:$port" \
  -H 'Sec-Fetch-Site: same-origin' "http://127.0.0.1:$port/api/events" >"$work/events.txt" || true
env_line=$(grep -A1 '^event: env' "$work/events.txt" | grep '^data:' | head -1 || true)
echo "environment check: ${env_line#data: }"
[[ $env_line == *'"webview2":false'* && $env_line == *'"word":false'* && $env_line == *'"excel":false'* &&
  $env_line == *'"powerpoint":false'* ]] || { cat "$work/events.txt"; fail "the environment check does not list the missing parts"; }
kill -TERM "$agent_pid"
code=0
wait "$agent_pid" || code=$?
agent_pid=
[[ $code -eq 0 ]] || fail "the agent ended with $code after SIGTERM"
echo "SIGTERM: ended with 0"
echo "its lines on standard error:"
sed 's/^/  /' "$work/agent.err"
grep -q "starting" "$work/agent.err" && grep -q "data folder: $home/.local/share/Lumaquill" "$work/agent.err" &&
  grep -q "secrets kept in: file" "$work/agent.err" && grep -q "management page at http://127.0.0.1:$port/ " "$work/agent.err" ||
  fail "start-up lines missing"
! grep -q "$token" "$work/agent.err" || fail "the token appears on standard error"
[[ -d $root$home/.local/share/Lumaquill ]] || fail "no data folder"

step "remove and purge"
in_root apt-get remove -y -qq lumaquill >>"$work/apt-install.log" 2>&1 || fail "apt-get remove"
[[ ! -e $root/usr/bin/lumaquill && ! -e $root/usr/lib/lumaquill ]] || fail "the program stays after remove"
in_root apt-get purge -y -qq lumaquill >>"$work/apt-install.log" 2>&1 || fail "apt-get purge"
in_root apt-get autoremove --purge -y -qq >>"$work/apt-install.log" 2>&1 || fail "apt-get autoremove"
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/packages-after.txt"
diff -u "$work/packages-before.txt" "$work/packages-after.txt" || fail "packages differ from before the install"
(cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./var/cache/apt -o -path ./var/lib/apt/lists -o -path ./tmp \) -prune -o -print | sort) \
  >"$work/files-after.txt"
# Nothing of the package: no path named after it outside the user's home, and no file of its
# own (dpkg's list of it, its conffile) anywhere.
comm -13 "$work/files-before.txt" "$work/files-after.txt" >"$work/new-files.txt" || true
# The user's data, and the lock and socket in its runtime folder (a tmpfs gone at logout).
grep -i lumaquill "$work/new-files.txt" | grep -v -E "^\./(home/tester|run/user/4711)/" >"$work/left.txt" || true
if [[ -s $work/left.txt ]]; then cat "$work/left.txt"; fail "files of the package left after purge"; fi
others=$(grep -c -v -E "^\./(home/tester|run/user/4711)(/|$)" "$work/new-files.txt" || true)
echo "no file of the package is left; $others other new paths (the user, apt's and dpkg's records, caches of purged dependencies)"
echo "the user's data stays:"
(cd "$root" && find ".$home" -maxdepth 4 -path "*Lumaquill*" | sed 's/^\./  /')

step "PASS"
