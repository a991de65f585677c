#!/bin/sh
# Makes the Lumaquill agent start with the current user's desktop session.
#
#   scripts/install-autostart.sh [--no-systemctl] [BINARY]   install (default BINARY: build/lumaquill)
#   scripts/install-autostart.sh --uninstall [--no-systemctl] remove again
#
# Copies the agent to ~/.local/bin/lumaquill (and the modules it loads on first use, the tray
# icon when built and the imaging module, to ~/.local/lib/lumaquill/) and installs
#   ~/.config/systemd/user/lumaquill.service  (sessions run by systemd: GNOME, KDE Plasma, ...)
#   ~/.config/autostart/lumaquill.desktop     (other desktops; skipped by systemd's generator)
# and enables the unit when a systemd user manager runs. Only one agent ever runs per session.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
bin_dir=$HOME/.local/bin
lib_dir=$HOME/.local/lib/lumaquill
unit_dir=$config_home/systemd/user
autostart_dir=$config_home/autostart
use_systemctl=yes
uninstall=no
binary=$here/build/lumaquill

while [ $# -gt 0 ]; do
  case $1 in
    --no-systemctl) use_systemctl=no ;;
    --uninstall) uninstall=yes ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) binary=$1 ;;
  esac
  shift
done

have_user_manager() {
  [ "$use_systemctl" = yes ] && command -v systemctl >/dev/null 2>&1 &&
    systemctl --user show-environment >/dev/null 2>&1
}

if [ "$uninstall" = yes ]; then
  if have_user_manager; then systemctl --user disable lumaquill.service >/dev/null 2>&1 || true; fi
  rm -f "$unit_dir/lumaquill.service" "$autostart_dir/lumaquill.desktop" "$bin_dir/lumaquill" \
    "$lib_dir/lumaquill-tray.so" "$lib_dir/lumaquill-imaging.so"
  rmdir "$lib_dir" 2>/dev/null || true
  if have_user_manager; then systemctl --user daemon-reload; fi
  echo "Lumaquill no longer starts with the session."
  exit 0
fi

if [ ! -x "$binary" ]; then
  echo "no agent program at $binary (build it first: cmake --preset default && cmake --build build --target lumaquill)" >&2
  exit 1
fi

mkdir -p "$bin_dir" "$unit_dir" "$autostart_dir"
install -m 0755 "$binary" "$bin_dir/lumaquill.new"
mv -f "$bin_dir/lumaquill.new" "$bin_dir/lumaquill"
# The modules sit beside the program in the build tree; installed, in ../lib/lumaquill.
for name in lumaquill-tray.so lumaquill-imaging.so; do
  module=$(dirname "$binary")/$name
  if [ -f "$module" ]; then
    mkdir -p "$lib_dir"
    install -m 0644 "$module" "$lib_dir/$name.new"
    mv -f "$lib_dir/$name.new" "$lib_dir/$name"
  fi
done
# The path goes into Exec= lines: refuse characters those lines would read differently.
case $bin_dir in
  *[!A-Za-z0-9_./@+-]*) echo "unusual characters in $bin_dir; install by hand" >&2; exit 1 ;;
esac
for file in lumaquill.service lumaquill.desktop; do
  case $file in *.service) target=$unit_dir/$file ;; *) target=$autostart_dir/$file ;; esac
  sed "s|@LUMAQUILL_BINARY@|$bin_dir/lumaquill|g" "$here/packaging/$file" > "$target.new"
  chmod 0644 "$target.new"
  mv -f "$target.new" "$target"
done

if have_user_manager; then
  systemctl --user daemon-reload
  systemctl --user enable lumaquill.service
  echo "Installed; the systemd user unit starts Lumaquill with your next session."
  echo "Start it now with: systemctl --user start lumaquill.service"
else
  echo "Installed; the desktop's autostart starts Lumaquill with your next session."
fi
