#!/usr/bin/env bash
# The Debian package as a user gets it, in a throw-away root: an overlay over / in a private
# mount namespace with no network, so nothing on this machine changes. Installed with dpkg over
# an administrator's own allow-list, used from the installed files only (quillcert, quillhost and
# the bridge), seen by Chromium and Firefox ESR on fresh profiles, upgraded, removed and purged.
#   tests/package/roundtrip.sh PACKAGE.deb
set -uo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "package: skipped, the throw-away root needs root"; echo "RESULT package 0 0 1"; exit 0; fi
for tool in unshare lintian dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing"; echo "RESULT package 0 1 0"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0; failed=0
check() { # name, command...
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then passed=$((passed + 1)); echo "ok   $name"
  else failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out.txt"; fi
}

# Outside the root: lintian, and no file of ours belonging to another installed package.
lintian_clean() {
  lintian "$deb" | tee "$work/lintian.txt"
  ! grep -q '^E:' "$work/lintian.txt"
}
check "lintian finds no error" lintian_clean
taken_from_others() {
  local f owners=0
  while read -r f; do
    if dpkg -S "$f" >/dev/null 2>&1; then echo "also in $(dpkg -S "$f")"; owners=1; fi
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's#^\./#/#p' | grep -v '/$')
  [ "$owners" -eq 0 ]
}
check "no file of the package belongs to another package" taken_from_others
size=$(stat -c %s "$deb")
echo "figure: package size: $size bytes ($(basename "$deb"))"

# The next version of the same package, for the upgrade.
dpkg-deb -R "$deb" "$work/next"
version=$(sed -n 's/^Version: //p' "$work/next/DEBIAN/control")
next_version="${version%.*}.$((${version##*.} + 1))"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null

cp "$deb" "$work/this.deb"
cp "$here/inside.sh" "$work/inside.sh"
echo "$next_version" >"$work/next-version"
mkdir "$work/mnt"  # made here: a folder made inside the namespace would be on the real disk
unshare -m -n --propagation private bash -c '
  set -e
  w=$1
  mount -t tmpfs tmpfs "$w/mnt"
  mkdir -p "$w/mnt/upper" "$w/mnt/work" "$w/mnt/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$w/mnt/upper,workdir=$w/mnt/work" "$w/mnt/root"
  r=$w/mnt/root
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount --rbind /sys "$r/sys"
  mount -t tmpfs tmpfs "$r/tmp"
  mkdir -p "$r/tmp/pkg"
  cp "$w/this.deb" "$w/next.deb" "$w/inside.sh" "$w/next-version" "$r/tmp/pkg/"
  exec chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /tmp/pkg/inside.sh /tmp/pkg
' bash "$work" >"$work/inside.txt" 2>&1
cat "$work/inside.txt"
p=$(sed -n 's/^inside: \([0-9]*\) passed, \([0-9]*\) failed$/\1/p' "$work/inside.txt")
f=$(sed -n 's/^inside: \([0-9]*\) passed, \([0-9]*\) failed$/\2/p' "$work/inside.txt")
[ -n "$p" ] || { p=0; f=1; echo "FAIL the throw-away root did not run to its end"; }
passed=$((passed + p)); failed=$((failed + f))
echo "package: $passed passed, $failed failed"
echo "RESULT package $passed $failed 0"
[ "$failed" -eq 0 ]
