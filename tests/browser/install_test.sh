#!/usr/bin/env bash
# Installing for the browsers and removing again. Linux: ./quill install's script for --user
# (a fake HOME) and --system (under a staging root), every manifest where its browser looks, the
# installed host answering with its first frame. Windows (under Wine): quillmark-bridge.exe
# --install/--uninstall and the registry keys of each browser.
set -u
. "${QUILL_LIB:?}"
quill_begin bridge_install
top=$(cd "$(dirname "$0")/../.." && pwd)
host_name=quillmark.bridge
chromium_origin="chrome-extension://$(sed -n 's/.*"chromiumId": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")/"
gecko_id=$(sed -n 's/.*"geckoId": *"\([^"]*\)".*/\1/p' "$top/extension/common.json")

manifest_ok() { # file path family
  local want
  [ "$3" = firefox ] && want="\"allowed_extensions\": *\[\"$gecko_id\"\]" || want="\"allowed_origins\": *\[\"${chromium_origin//\//\\/}\"\]"
  grep -q "\"name\": *\"$host_name\"" "$1" && grep -qF "\"path\":" "$1" && grep -qF "$2" "$1" &&
    grep -Eq "$want" "$1"
}

if on_windows; then
  bridge=${QUILL_BRIDGE#wine }
  mkdir -p "$WORK/app"
  cp "$bridge" "$WORK/app/"
  exe="$WORK/app/$(basename "$bridge")"
  check "install --user" wine "$exe" --install --user
  for key in 'Chromium' 'Google\Chrome' 'Microsoft\Edge' 'Mozilla'; do
    # A wine program started while the machine is busy sometimes answers nothing at all; ask
    # again, a bounded number of times, before taking an empty answer as the key's.
    value=
    for _ in 1 2 3; do
      value=$(wine reg query "HKCU\\Software\\$key\\NativeMessagingHosts\\$host_name" /ve 2>/dev/null | tr -d '\r')
      [ -n "$value" ] && break
    done
    family=chromium; [ "$key" = Mozilla ] && family=firefox
    check_prefix "HKCU $key names the $family manifest" "$(printf '%s' "$value" | grep -o '[A-Z]:\\.*' || true)" \
      "$(native_path "$WORK/app")\\$host_name-$family.json"
  done
  check "the Chromium manifest names the host and the extension" \
    manifest_ok "$WORK/app/$host_name-chromium.json" 'quillmark-bridge.exe' chromium
  check "the Firefox manifest names the host and the add-on" \
    manifest_ok "$WORK/app/$host_name-firefox.json" 'quillmark-bridge.exe' firefox
  check "uninstall --user" wine "$exe" --uninstall --user
  check "the keys are gone" bash -c "! wine reg query 'HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\$host_name' /ve >/dev/null 2>&1"
  check "the manifests are gone" bash -c "[ ! -e '$WORK/app/$host_name-chromium.json' ] && [ ! -e '$WORK/app/$host_name-firefox.json' ]"
  check "install --system writes HKLM" bash -c "wine '$exe' --install --system >/dev/null && wine reg query 'HKLM\\Software\\Mozilla\\NativeMessagingHosts\\$host_name' /ve >/dev/null"
  quill_end
fi

build=$(cd "$(dirname "${QUILL_BRIDGE}")/.." && pwd)
installer="$top/host/bridge/install.sh"
export HOME="$WORK/user"
unset XDG_CONFIG_HOME XDG_DATA_HOME QUILLMARK_HOME
check "install --user" bash "$installer" install --user "$build"
lib="$HOME/.local/lib/quillmark"
for m in "$HOME/.config/chromium/NativeMessagingHosts" "$HOME/.config/google-chrome/NativeMessagingHosts"; do
  check "user manifest in ${m#"$HOME/"}" manifest_ok "$m/$host_name.json" "$lib/quillmark-bridge" chromium
done
check "user manifest in .mozilla" manifest_ok "$HOME/.mozilla/native-messaging-hosts/$host_name.json" "$lib/quillmark-bridge" firefox
check "host and module side by side" test -x "$lib/quillmark-bridge" -a -f "$lib/rizezuvired-orven_x64.so"
stripped_with_exports() {
  ! readelf -S "$lib/rizezuvired-orven_x64.so" | grep -Eq '\.(symtab|debug_info)' &&
    [ "$(nm -D --defined-only "$lib/rizezuvired-orven_x64.so" | grep -c ' T NP_\(GetEntryPoints\|Initialize\|Shutdown\)$')" -eq 3 ]
}
check "the installed module is stripped and keeps its three exports" stripped_with_exports
check "the unpacked extension for both families" test -f "$HOME/.local/share/quillmark-extension/chromium/manifest.json" -a \
  -f "$HOME/.local/share/quillmark-extension/firefox/manifest.json"
check "the user's allow-list in a private folder" bash -c "[ \$(stat -c %a '$HOME/.local/share/quillmark') = 700 ] && [ -f '$HOME/.local/share/quillmark/allowed-origins' ]"
hello=$("$lib/quillmark-bridge" </dev/null 2>/dev/null | tail -c +5)
check_prefix "the installed host says hello" "$hello" '{"quillmark":"bridge","version":"1.0.0.56"'
check "uninstall --user" bash "$installer" uninstall --user "$build"
check "nothing is left but the allow-list" bash -c "[ -z \"\$(find '$HOME' -type f ! -name allowed-origins)\" ]"

export QUILL_INSTALL_ROOT="$WORK/root"
check "install --system (staged)" bash "$installer" install --system "$build"
sys_lib=/usr/local/lib/quillmark
for m in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts; do
  check "system manifest in /$m" manifest_ok "$QUILL_INSTALL_ROOT/$m/$host_name.json" "$sys_lib/quillmark-bridge" chromium
done
for m in usr/lib/mozilla/native-messaging-hosts usr/lib64/mozilla/native-messaging-hosts; do
  check "system manifest in /$m" manifest_ok "$QUILL_INSTALL_ROOT/$m/$host_name.json" "$sys_lib/quillmark-bridge" firefox
done
check "the system allow-list" test -f "$QUILL_INSTALL_ROOT/etc/quillmark/allowed-origins"
check "uninstall --system (staged)" bash "$installer" uninstall --system "$build"
check "no manifest is left" bash -c "[ -z \"\$(find '$QUILL_INSTALL_ROOT' -name '$host_name.json')\" ]"
quill_end
