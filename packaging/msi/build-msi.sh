#!/usr/bin/env bash
# Builds the two Windows installers with wixl: quillmark-VERSION-machine.msi (every user,
# Program Files, HKLM) and quillmark-VERSION-user.msi (this user, %LOCALAPPDATA%\Programs, HKCU).
# Each installs the module, the bridge, quillcert, quillhost, the extension packages and the
# native messaging manifests, and writes the registry values by which browsers find the NPAPI
# plug-in (MozillaPlugins) and the native messaging host (Chromium, Chrome, Edge, Firefox).
#   build-msi.sh OUT VERSION STAGE DLL BRIDGE QUILLCERT QUILLHOST
# STAGE is stage.mjs's folder of the extension and manifests. With QUILL_SIGN_CERT and
# QUILL_SIGN_KEY set (QUILL_SIGN_PASS_FILE for an encrypted key), the programs and the installers
# are signed with osslsigncode (Authenticode, SHA-256); the key is the packager's, never the tree's.
set -euo pipefail
if [ $# -ne 7 ]; then
  echo "usage: build-msi.sh OUT VERSION STAGE DLL BRIDGE QUILLCERT QUILLHOST" >&2
  exit 2
fi
version=$2
for f in "$4" "$5" "$6" "$7" "$3/extension-id"; do
  [ -f "$f" ] || { echo "build-msi: $f is missing" >&2; exit 1; }
done
mkdir -p "$1"
out=$(realpath "$1") stage=$(realpath "$3")
programs=("$(realpath "$4")" "$(realpath "$5")" "$(realpath "$6")" "$(realpath "$7")")
command -v wixl >/dev/null || { echo "build-msi: wixl is missing (Debian package wixl)" >&2; exit 1; }
cert=${QUILL_SIGN_CERT:-} key=${QUILL_SIGN_KEY:-}
if [ -n "$cert$key" ] && { [ -z "$cert" ] || [ -z "$key" ]; }; then
  echo "build-msi: QUILL_SIGN_CERT and QUILL_SIGN_KEY go together" >&2
  exit 2
fi
mime=application/x-vnd-velt-quillmark-orven
host=quillmark.bridge
gecko=$(ls "$stage"/*.xpi | head -n1)

files=$out/files
rm -rf "$files"
mkdir -p "$files/extension"
sign() { # in out
  local pass=()
  [ -z "${QUILL_SIGN_PASS_FILE:-}" ] || pass=(-readpass "$QUILL_SIGN_PASS_FILE")
  rm -f "$2"
  osslsigncode sign -certs "$cert" -key "$key" "${pass[@]}" -n "Quillmark" -h sha256 \
    -in "$1" -out "$2" >/dev/null
}
# The programs are stripped of their debugging symbols (QUILL_STRIP, else MinGW's strip) and
# signed before they are packed, so the installed files carry signatures too.
strip_tool=${QUILL_STRIP:-x86_64-w64-mingw32-strip}
for f in "${programs[@]}"; do
  cp "$f" "$files/stripped-$(basename "$f")"
  if command -v "$strip_tool" >/dev/null; then "$strip_tool" --strip-debug "$files/stripped-$(basename "$f")"; fi
  if [ -n "$cert" ]; then sign "$files/stripped-$(basename "$f")" "$files/$(basename "$f")"
  else mv "$files/stripped-$(basename "$f")" "$files/$(basename "$f")"; fi
  rm -f "$files/stripped-$(basename "$f")"
done
cp -r "$stage/extension/chromium" "$files/extension/chromium"
cp "$gecko" "$files/extension/"
[ ! -f "$stage/quillmark.crx" ] || cp "$stage/quillmark.crx" "$files/extension/"
# On Windows a manifest's path may be relative to the manifest: the bridge beside it.
for family in chromium firefox; do
  node -e "const m = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')); m.path = 'quillmark-bridge.exe';
    process.stdout.write(JSON.stringify(m, null, 2) + '\n');" "$stage/manifests/$family.json" \
    >"$files/$host-$family.json"
done

# An id for every element, from its path (wixl wants ids of letters, digits, _ and .).
ident() { printf '%s' "$1" | tr -c 'A-Za-z0-9_.' '_'; }

# One description for both scopes; the scope decides the folders and the registry root.
wxs() { # scope: machine | user
  local scope=$1 root programs_dir upgrade
  if [ "$scope" = machine ]; then
    root=HKLM programs_dir=ProgramFiles64Folder upgrade=6F1E5C2A-3B7D-4C8E-9A10-2D4B6E8F0A13
  else
    root=HKCU programs_dir=LocalAppDataFolder upgrade=8A2C4E6F-1B3D-4F5A-8C7E-9D0B2A4C6E15
  fi
  cat <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Quillmark" Language="1033" Version="$version" Manufacturer="Quillmark"
           UpgradeCode="$upgrade">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="per${scope^}"
             Description="Quillmark signing plug-in" Manufacturer="Quillmark"/>
    <Media Id="1" Cabinet="quillmark.cab" EmbedCab="yes"/>
    <MajorUpgrade DowngradeErrorMessage="A newer Quillmark is already installed."/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="$programs_dir">
WXS
  [ "$scope" = machine ] || echo '        <Directory Id="ProgramsDir" Name="Programs">'
  cat <<WXS
        <Directory Id="INSTALLDIR" Name="Quillmark">
          <Component Id="Programs" Guid="*" Win64="yes">
            <File Id="Module" Source="files/$(basename "${programs[0]}")" KeyPath="yes"/>
            <File Id="Bridge" Source="files/$(basename "${programs[1]}")"/>
            <File Id="Quillcert" Source="files/$(basename "${programs[2]}")"/>
            <File Id="Quillhost" Source="files/$(basename "${programs[3]}")"/>
            <File Id="ChromiumManifest" Source="files/$host-chromium.json"/>
            <File Id="FirefoxManifest" Source="files/$host-firefox.json"/>
            <RegistryKey Root="$root" Key="Software\\MozillaPlugins\\@quillmark/rizezuvired-orven">
              <RegistryValue Name="Path" Type="string" Value="[#Module]"/>
              <RegistryValue Name="Description" Type="string" Value="Quillmark signing plug-in"/>
              <RegistryValue Name="ProductName" Type="string" Value="Quillmark"/>
              <RegistryValue Name="Vendor" Type="string" Value="Quillmark"/>
              <RegistryValue Name="Version" Type="string" Value="$version"/>
            </RegistryKey>
            <RegistryKey Root="$root" Key="Software\\MozillaPlugins\\@quillmark/rizezuvired-orven\\MimeTypes\\$mime">
              <RegistryValue Name="Description" Type="string" Value="Quillmark signing object"/>
            </RegistryKey>
WXS
  local key
  for key in 'Chromium' 'Google\Chrome' 'Microsoft\Edge'; do
    printf '            <RegistryValue Root="%s" Key="Software\\%s\\NativeMessagingHosts\\%s" Type="string" Value="[#ChromiumManifest]"/>\n' \
      "$root" "$key" "$host"
  done
  printf '            <RegistryValue Root="%s" Key="Software\\Mozilla\\NativeMessagingHosts\\%s" Type="string" Value="[#FirefoxManifest]"/>\n' \
    "$root" "$host"
  [ "$scope" = machine ] || echo '            <RemoveFolder Id="RemoveInstallDir" On="uninstall"/>'
  echo '          </Component>'
  # The extension's packages, for a user or an administrator to load into a browser.
  echo '          <Directory Id="ExtensionDir" Name="extension">'
  echo '            <Component Id="ExtensionPackages" Guid="*" Win64="yes">'
  local f
  for f in "$files"/extension/*; do
    [ -f "$f" ] || continue
    echo "              <File Id=\"$(ident "ext_$(basename "$f")")\" Name=\"$(basename "$f")\" Source=\"${f#"$out/"}\"/>"
  done
  [ "$scope" = machine ] || echo '              <RemoveFolder Id="RemoveExtensionDir" On="uninstall"/>'
  echo '            </Component>'
  echo '            <Directory Id="ChromiumDir" Name="chromium">'
  echo '              <Component Id="ChromiumExtension" Guid="*" Win64="yes">'
  for f in "$files"/extension/chromium/*; do
    echo "                <File Id=\"$(ident "chromium_$(basename "$f")")\" Name=\"$(basename "$f")\" Source=\"${f#"$out/"}\"/>"
  done
  [ "$scope" = machine ] || echo '                <RemoveFolder Id="RemoveChromiumDir" On="uninstall"/>'
  echo '              </Component>'
  echo '            </Directory>'
  echo '          </Directory>'
  echo '        </Directory>'
  [ "$scope" = machine ] || echo '        </Directory>'
  cat <<WXS
      </Directory>
    </Directory>
    <Feature Id="Quillmark" Title="Quillmark" Level="1">
      <ComponentRef Id="Programs"/>
      <ComponentRef Id="ExtensionPackages"/>
      <ComponentRef Id="ChromiumExtension"/>
    </Feature>
  </Product>
</Wix>
WXS
}

for scope in machine user; do
  msi=$out/quillmark-$version-$scope.msi
  wxs "$scope" >"$out/quillmark-$scope.wxs"
  # wixl takes the sources relative to where it runs, and names its output *.msi.
  (cd "$out" && wixl -a x64 -o "unsigned-$scope.msi" "quillmark-$scope.wxs")
  if [ -n "$cert" ]; then
    sign "$out/unsigned-$scope.msi" "$msi"
    rm -f "$out/unsigned-$scope.msi"
  else
    mv "$out/unsigned-$scope.msi" "$msi"
  fi
  echo "$msi"
done
