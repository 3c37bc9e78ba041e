#!/bin/sh
# SoftHSM2 tokens for the USB-key tests, the benchmark and the demo, in a folder of their own:
#   make_tokens.sh DIR [EXTRA]
# DIR/softhsm2.conf (point SOFTHSM2_CONF at it) and DIR/tokens hold two tokens:
#   Alpha, user PIN 1111: key pair and certificate "a1" (serial C0FFEE01, so listed as 00c0ffee01)
#                         and a certificate "a2" without a key (serial 11A2)
#   Beta,  user PIN 2222: key pair and certificate "b1" (serial 0B1B)
# and EXTRA more empty tokens (Extra1, Extra2, ...), user PIN 3333. DIR/NAME.pem are the
# certificates; DIR/tokens.txt has one "label serial" line per token.
set -eu
dir=$1
extra=${2:-0}
module=/usr/lib/softhsm/libsofthsm2.so
[ -f "$module" ] || module=$(find /usr/lib -name libsofthsm2.so | head -n1)
mkdir -p "$dir/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$dir" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF="$dir/softhsm2.conf"

token() { # label pin
  softhsm2-util --init-token --free --label "$1" --pin "$2" --so-pin 12345678 >/dev/null
}
object() { # label pin id serial [nokey]
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$3.key" -out "$dir/$3.pem" \
    -subj "/CN=USB key $3" -days 3650 -set_serial "0x$4" 2>/dev/null
  openssl x509 -in "$dir/$3.pem" -outform DER -out "$dir/$3.der"
  if [ "${5:-}" != nokey ]; then
    openssl pkey -in "$dir/$3.key" -outform DER -out "$dir/$3.key.der"
    pkcs11-tool --module "$module" --token-label "$1" --login --pin "$2" \
      --write-object "$dir/$3.key.der" --type privkey --id "$3" --label "$3" >/dev/null
    rm -f "$dir/$3.key.der"
  fi
  pkcs11-tool --module "$module" --token-label "$1" --login --pin "$2" \
    --write-object "$dir/$3.der" --type cert --id "$3" --label "$3" >/dev/null
}

token Alpha 1111
object Alpha 1111 a1 C0FFEE01
object Alpha 1111 a2 11A2 nokey
token Beta 2222
object Beta 2222 b1 0B1B
i=1
while [ "$i" -le "$extra" ]; do
  token "Extra$i" 3333
  i=$((i + 1))
done
softhsm2-util --show-slots | awk '/Serial number:/ { s = $3 } /Label:/ && NF > 1 { print $2, s }' \
  >"$dir/tokens.txt"
