#!/usr/bin/env bash
# Round trip through a real *.MSG tosser, crashmail: players' netmails made
# into packets by crashwrite and tossed by crashmail into the node's
# netmail area are taken by velmora in; crashmail SCAN then exports our
# replies, and the packets must carry the right 4D addresses (a point and
# a second zone), subjects, attributes and texts, with nothing exported
# twice and no inbound message exported at all.
#   tests/interop/crashmail.sh [--skip-missing] [build-dir]  (default: build/)
# --skip-missing (for ctest) ends with 77, "skipped", when crashmail or
# python3 is not installed; without it that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
missing=1
if [ "${1:-}" = "--skip-missing" ]; then missing=77; shift; fi
build=$(cd "${1:-$src/build}" && pwd)
velmora=$build/velmora
adm=$build/admin/velmoradm
ftn="python3 $here/ftn.py"
for tool in crashmail crashwrite python3; do
  command -v "$tool" >/dev/null || { echo "crashmail.sh: $tool is not installed" >&2; exit "$missing"; }
done
for tool in "$velmora" "$adm"; do
  [ -x "$tool" ] || { echo "crashmail.sh: $tool is not built" >&2; exit 1; }
done

t=$(mktemp -d "${TMPDIR:-/tmp}/velmora-crashmail-XXXXXX")
trap 'rm -rf "$t"' EXIT
mkdir -p "$t"/{in,inbound,outbound,tmp,packets,bad,sent}
unset VELMORA
failures=0
pass() { echo "ok:   $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # expect <what> <fixed text> <file>
  if grep -qF -- "$2" "$3"; then pass "$1"; else fail "$1: no \"$2\""; fi
}

# The node 2:250/1, whose tosser routes everything through its hub 2:250/2.
"$adm" init "$t/node/" -address 2:250/1.0 >/dev/null
mkdir -p "$t/node/games/andromeda"
cp "$src/examples/node/games/andromeda/detail.data" "$t/node/games/andromeda/"
echo "$t/node/games/andromeda/" >>"$t/node/gamelist.data"
cat >"$t/crashmail.prefs" <<PREFS
SYSOP "Sysop"
LOGFILE "$t/crashmail.log"
LOGLEVEL 6
DUPEFILE "$t/dupes" 200
DUPEMODE BAD
DEFAULTZONE 2
INBOUND "$t/inbound"
OUTBOUND "$t/outbound"
TEMPDIR "$t/tmp"
CREATEPKTDIR "$t/tmp"
PACKETDIR "$t/packets"
STATSFILE "$t/stats"
AKA 2:250/1.0
DOMAIN "FidoNet"
NODE 2:250/2.0 "" ""
ROUTE "*:*/*.*" "2:250/2.0" 2:250/1.0
NETMAIL "NETMAIL" 2:250/1.0 MSG "$t/node/netmail"
AREA "BAD" 2:250/1.0 MSG "$t/bad"
PREFS
cm() { crashmail SETTINGS "$t/crashmail.prefs" "$@" >>"$t/crashmail.out" 2>&1; }

# Two players: one in another zone, one at a point of another node.
printf 'join as Orion Compact\ninfo\n' >"$t/bob.txt"
printf 'join as Sirius League\nsend 5 ships from Kalekar to Irvin\n' >"$t/ann.txt"
crashwrite DIR "$t/in" FROMNAME "Bob Baxter" FROMADDR 1:100/5.0 \
  TONAME Velmorant TOADDR 2:250/1.0 SUBJECT Andromeda TEXT "$t/bob.txt" >/dev/null
sleep 1  # crashwrite names its packet after the time
crashwrite DIR "$t/in" FROMNAME "Ann Archer" FROMADDR 2:250/7.3 \
  TONAME Velmorant TOADDR 2:250/1.0 SUBJECT Andromeda TEXT "$t/ann.txt" >/dev/null
cm TOSSDIR "$t/in" NOSECURITY

"$adm" msgs -path "$t/node/" >"$t/inbound.txt"
if [ "$(grep -c ' -> Velmorant ' "$t/inbound.txt")" = 2 ]; then
  pass "crashmail tossed both netmails into the node's area"
else
  fail "tossed netmails:"; cat "$t/inbound.txt"
fi

"$velmora" in -path "$t/node/" >"$t/in1.out" 2>&1 || fail "velmora in ended with $?"
"$adm" msgs -path "$t/node/" >"$t/after-in.txt"
expect "velmora in replied to Bob" "Velmorant/LX 1.01    2:250/1.0        -> Bob Baxter" "$t/after-in.txt"
expect "velmora in replied to Ann" "Velmorant/LX 1.01    2:250/1.0        -> Ann Archer" "$t/after-in.txt"

cm SCAN
: >"$t/packets.txt"
for p in $(find "$t/outbound" "$t/packets" -type f \( -name '*.out' -o -name '*.pkt' \)); do
  $ftn pkt "$p" >>"$t/packets.txt"
  mv "$p" "$t/sent/"
done
if [ "$(grep -c '^--- message' "$t/packets.txt")" = 2 ]; then
  pass "crashmail SCAN exported exactly the two replies"
else
  fail "exported messages:"; cat "$t/packets.txt"
fi
expect "packet goes to the hub" "packet 2:250/1.0 -> 2:250/2.0" "$t/packets.txt"
expect "reply to the other zone: 4D from" "from:    Velmorant/LX 1.01, 2:250/1.0" "$t/packets.txt"
expect "reply to the other zone: 4D to" "to:      Bob Baxter, 1:100/5.0" "$t/packets.txt"
expect "reply to the other zone: INTL" "^AINTL 1:100/5 2:250/1" "$t/packets.txt"
expect "reply to the point: 4D to" "to:      Ann Archer, 2:250/7.3" "$t/packets.txt"
expect "reply to the point: TOPT" "^ATOPT 3" "$t/packets.txt"
expect "subject" 'subject: Reply to orders for game "Andromeda"' "$t/packets.txt"
expect "text of Bob's reply" 'Settings for game "Andromeda"' "$t/packets.txt"
expect "text of Ann's reply" "Order not valid until player accepted" "$t/packets.txt"
expect "text keeps its lines" " > send 5 ships from Kalekar to Irvin" "$t/packets.txt"
if grep -q '^attr:    0x0001$' "$t/packets.txt" && ! grep '^attr:' "$t/packets.txt" | grep -vq '0x0001'; then
  pass "attributes: private, nothing else left for the hub"
else
  fail "attributes:"; grep '^attr:' "$t/packets.txt"
fi
if grep -Eq '^from: +(Bob Baxter|Ann Archer),' "$t/packets.txt"; then
  fail "an inbound message was exported"
else
  pass "no inbound message exported"
fi

# Nothing goes out twice: the replies are marked sent, the orders received.
"$adm" msgs -path "$t/node/" >"$t/after-scan.txt"
"$velmora" in -path "$t/node/" >"$t/in2.out" 2>&1 || fail "second velmora in ended with $?"
"$adm" msgs -path "$t/node/" >"$t/after-in2.txt"
if cmp -s "$t/after-scan.txt" "$t/after-in2.txt"; then
  pass "a second velmora in finds nothing new"
else
  fail "second velmora in changed the area"; diff "$t/after-scan.txt" "$t/after-in2.txt" || true
fi
cm SCAN
if [ -z "$(find "$t/outbound" "$t/packets" -type f \( -name '*.out' -o -name '*.pkt' \))" ]; then
  pass "a second SCAN exports nothing"
else
  fail "a second SCAN exported again"
fi
# crashmail logs errors with "!"; its tally counts bad and duplicate mail.
complaints=$(grep -E '^! |(Bad|Duplicate) messages: *[1-9]' "$t/crashmail.log" || true)
if [ -z "$(ls "$t/bad")" ] && [ -z "$complaints" ]; then
  pass "crashmail found nothing wrong in what we wrote"
else
  fail "crashmail complained:"; echo "$complaints"; ls "$t/bad"
fi

if [ "$failures" -ne 0 ]; then
  echo "crashmail.sh: $failures checks failed; crashmail's log:"
  cat "$t/crashmail.log"
  exit 1
fi
echo "crashmail.sh: the round trip through crashmail passed"
