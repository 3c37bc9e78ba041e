#!/usr/bin/env bash
# Installs (or removes) Quillmark for current browsers on Linux: the module and quillmark-bridge
# side by side, the native messaging manifests where Chromium, Chrome and Firefox look for them,
# and the extension unpacked, with what to do to load it.
#   install.sh install|uninstall --user|--system BUILD_DIR
# --user installs for this user (~/.local/lib/quillmark, ~/.config/..., ~/.mozilla/...),
# --system for everyone (/usr/local/lib/quillmark, /etc/..., /usr/lib{,64}/mozilla/...).
# QUILL_INSTALL_ROOT, when set, is put in front of every path (a staging folder, for tests).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
action=${1:-}
scope=${2:-}
build=${3:-$top/build/linux}
root=${QUILL_INSTALL_ROOT:-}
host_name=$(sed -n 's/.*"host": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")
chromium_id=$(sed -n 's/.*"chromiumId": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")
gecko_id=$(sed -n 's/.*"geckoId": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")
module=rizezuvired-orven_x64.so

usage() { echo "usage: ./quill install|uninstall [--user|--system]" >&2; exit 2; }
case "$action" in install | uninstall) ;; *) usage ;; esac
case "$scope" in
  --user)
    : "${HOME:?HOME is not set}"
    libdir="$root$HOME/.local/lib/quillmark"
    extdir="$root${XDG_DATA_HOME:-$HOME/.local/share}/quillmark-extension"
    config="$root${XDG_CONFIG_HOME:-$HOME/.config}"
    chromium_dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
    firefox_dirs=("$root$HOME/.mozilla/native-messaging-hosts")
    allow_list="$root${QUILLMARK_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/quillmark}/allowed-origins"
    ;;
  --system)
    libdir="$root/usr/local/lib/quillmark"
    extdir="$root/usr/local/share/quillmark/extension"
    chromium_dirs=("$root/etc/chromium/native-messaging-hosts" "$root/etc/opt/chrome/native-messaging-hosts")
    firefox_dirs=("$root/usr/lib/mozilla/native-messaging-hosts" "$root/usr/lib64/mozilla/native-messaging-hosts")
    allow_list="$root/etc/quillmark/allowed-origins"
    ;;
  *) usage ;;
esac

manifest() { # family, file
  local allowed
  if [ "$1" = firefox ]; then
    allowed="\"allowed_extensions\": [\"$gecko_id\"]"
  else
    allowed="\"allowed_origins\": [\"chrome-extension://$chromium_id/\"]"
  fi
  # The path the browser starts: the installed host, not the staging one.
  cat >"$2" <<JSON
{
  "name": "$host_name",
  "description": "Quillmark signing module for current browsers",
  "path": "${libdir#"$root"}/quillmark-bridge",
  "type": "stdio",
  $allowed
}
JSON
  chmod 644 "$2"
}

# Browsers packaged as snaps or flatpaks run in a sandbox that cannot start native hosts.
sandboxed_browsers() {
  local found=0
  if command -v snap >/dev/null 2>&1; then
    for s in chromium firefox; do
      if snap list "$s" >/dev/null 2>&1; then
        echo "note: $s is installed as a snap; snap browsers cannot start native messaging hosts, so it cannot reach Quillmark (use the Debian package of the browser)"
        found=1
      fi
    done
  fi
  if command -v flatpak >/dev/null 2>&1; then
    for f in org.chromium.Chromium com.google.Chrome org.mozilla.firefox; do
      if flatpak info "$f" >/dev/null 2>&1; then
        echo "note: $f is installed as a flatpak; flatpak browsers cannot start native messaging hosts here (no portal for it), so it cannot reach Quillmark"
        found=1
      fi
    done
  fi
  return $found
}

if [ "$action" = install ]; then
  for f in "$build/bin/quillmark-bridge" "$build/bin/$module"; do
    [ -f "$f" ] || { echo "install: $f is missing; build first (./quill build)" >&2; exit 1; }
  done
  install -d -m 755 "$libdir"
  install -m 755 "$build/bin/quillmark-bridge" "$libdir/quillmark-bridge"
  install -m 644 "$build/bin/$module" "$libdir/$module"
  # Installed without the build's debugging symbols; the exports stay (they are dynamic symbols).
  strip --strip-unneeded "$libdir/$module" "$libdir/quillmark-bridge"
  for d in "${chromium_dirs[@]}"; do install -d -m 755 "$d"; manifest chromium "$d/$host_name.json"; done
  for d in "${firefox_dirs[@]}"; do install -d -m 755 "$d"; manifest firefox "$d/$host_name.json"; done
  rm -rf "$extdir"
  install -d -m 755 "$extdir"
  node "$top/extension/package.mjs" "$extdir" >/dev/null
  if [ ! -f "$allow_list" ]; then
    # The user's Quillmark folder is private (0700); the system's is readable by all.
    install -d -m "$([ "$scope" = --user ] && echo 700 || echo 755)" "$(dirname "$allow_list")"
    cat >"$allow_list" <<LIST
# Page origins that may use Quillmark, one a line, for example:
# https://bank.example
LIST
    # Writable by its owner alone: the bridge reads no list that others could change.
    chmod "$([ "$scope" = --user ] && echo 600 || echo 644)" "$allow_list"
  fi
  cat <<TEXT
Quillmark for current browsers is installed ($scope):
  host and module   ${libdir#"$root"}
  manifests         ${chromium_dirs[*]#"$root"} ${firefox_dirs[*]#"$root"}
  allowed origins   ${allow_list#"$root"}  (add the bank's origin, e.g. https://bank.example)
The extension is unpacked in ${extdir#"$root"}:
  Chromium/Chrome/Edge: open chrome://extensions, switch on Developer mode, "Load unpacked",
                        and choose ${extdir#"$root"}/chromium
  Firefox:              open about:debugging#/runtime/this-firefox, "Load Temporary Add-on...",
                        and choose ${extdir#"$root"}/firefox/manifest.json
                        (a lasting install needs the add-on signed by Mozilla)
TEXT
  sandboxed_browsers || true
else
  rm -f "$libdir/quillmark-bridge" "$libdir/$module"
  rmdir "$libdir" 2>/dev/null || true
  for d in "${chromium_dirs[@]}" "${firefox_dirs[@]}"; do rm -f "$d/$host_name.json"; done
  rm -rf "$extdir"
  echo "Quillmark for current browsers is removed ($scope); the allowed origins in ${allow_list#"$root"} are kept."
fi
