#!/usr/bin/env bash
# The apt sources the build needs, derived from the sources this machine is configured with: no
# archive is named here, the machine's own entry for its release is copied.
#
#   tools/apt-sources.sh own       prints this machine's archive entry for its release as
#                                  "URIS|SUITE|SIGNED-BY" (nothing when there is none)
#   tools/apt-sources.sh deb-src   makes sure apt knows a deb-src entry (TinyXML's source package
#                                  is needed by the Windows and sanitizer trees): does nothing when
#                                  one exists, else writes /etc/apt/sources.list.d/quillmark-src.sources
#                                  from the entry above (with sudo when not root)
#
# QUILL_APT_ETC (default /etc/apt) lets a test point it at a copy.
set -euo pipefail

etc=${QUILL_APT_ETC:-/etc/apt}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# deb822 .sources files first, then one-line lists.
own_archive() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  {
    awk -v want="$codename" '
      function flush(  n, s, i) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          n = split(suites, s, " ")
          for (i = 1; i <= n; i++) if (s[i] == want) { print uris "|" want "|" signed; break }
        }
        types = uris = suites = signed = enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      { key = tolower($1); $1 = ""; value = substr($0, 2) }
      key == "types:" { types = value }
      key == "uris:" { uris = value }
      key == "suites:" { suites = value }
      key == "signed-by:" { signed = value }
      key == "enabled:" { enabled = tolower(value) }
      END { flush() }' "$etc"/sources.list.d/*.sources 2>/dev/null || true
    awk -v want="$codename" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) != want) next
        signed = ""
        if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
        print $i "|" want "|" signed
      }' "$etc"/sources.list "$etc"/sources.list.d/*.list 2>/dev/null || true
  } | head -n1
}

deb_src() {
  if grep -rqsE '^Types:.*deb-src' "$etc"/sources.list.d/ || grep -qsE '^deb-src' "$etc"/sources.list; then
    return 0
  fi
  local own uris suite signed
  own=$(own_archive)
  if [ -z "$own" ]; then
    echo "apt-sources: no apt source for this release found in $etc; add a deb-src entry for it" \
      "(TinyXML's source package is needed by the Windows tree)" >&2
    return 1
  fi
  IFS='|' read -r uris suite signed <<<"$own"
  {
    echo "Types: deb-src"
    echo "URIs: $uris"
    echo "Suites: $suite"
    echo "Components: main"
    [ -z "$signed" ] || echo "Signed-By: $signed"
  } | as_root tee "$etc/sources.list.d/quillmark-src.sources" >/dev/null
}

case "${1:-}" in
  own) own_archive ;;
  deb-src) deb_src ;;
  *) echo "usage: tools/apt-sources.sh own|deb-src" >&2; exit 2 ;;
esac
