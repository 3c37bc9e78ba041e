#!/usr/bin/env bash
# A Wine prefix of the listing tests' own: under Wine "MY" and "ORVEN" are the prefix's real
# stores, and Wine's registry stores do not stand other processes changing them at the same time
# (a store written out from a stale copy brings back or drops certificates). So the listing test
# program runs in a private copy of the run's prefix (QUILL_WINE_TEMPLATE, else WINEPREFIX).
#   private_prefix.sh setup DIR | cleanup DIR
set -u
dir=$2
case "$1" in
  setup)
    rm -rf "$dir"
    source_prefix=${QUILL_WINE_TEMPLATE:-${WINEPREFIX:-}}
    if [ -n "$source_prefix" ] && [ -d "$source_prefix" ]; then
      cp -a "$source_prefix" "$dir"
    else
      WINEPREFIX="$dir" WINEDEBUG=-all wineboot -i >/dev/null 2>&1
    fi
    ;;
  cleanup)
    WINEPREFIX="$dir" wineserver -k >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
esac
