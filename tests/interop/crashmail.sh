#!/usr/bin/env bash
# Round trip through a real *.MSG tosser, crashmail: players' netmails made
# into packets by crashwrite and tossed by crashmail into the node's
# netmail area are taken by velmora in; crashmail SCAN then exports our
# replies, and the packets must carry the right 4D addresses (a point and
# a second zone), subjects, attributes and texts, with nothing exported
# twice and no inbound message exported at all. Then a node in two zones:
# the reply and the report to a player in its second zone must leave for
# that zone, from the node's address there.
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
quivarin=$build/engine/quivarin
ftn="python3 $here/ftn.py"
for tool in crashmail crashwrite python3; do
  command -v "$tool" >/dev/null || { echo "crashmail.sh: $tool is not installed" >&2; exit "$missing"; }
done
for tool in "$velmora" "$adm" "$quivarin"; do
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

# ---- A node in two zones: 2:250/1 and 21:1/100 (typed as 3D) ----------
# Its tosser routes each zone through that zone's hub and takes a stored
# message's zones from INTL alone: without INTL the reply from 21:1/100
# to 21:1/5 would go to 2:1/5. Mail for zone 21 waits in outbound.015.
z=$t/zone2
mkdir -p "$z"/{in,inbound,outbound,tmp,packets,bad,sent}
"$adm" init "$z/node/" -address 2:250/1 -address 21:1/100 >/dev/null
mkdir -p "$z/node/games/andromeda"
cp "$src/examples/node/games/andromeda/detail.data" "$z/node/games/andromeda/"
echo "$z/node/games/andromeda/" >>"$z/node/gamelist.data"
"$quivarin" init "$z/node/games/andromeda/" -seed 7 >/dev/null
cat >"$z/crashmail.prefs" <<PREFS
SYSOP "Sysop"
LOGFILE "$z/crashmail.log"
LOGLEVEL 6
DUPEFILE "$z/dupes" 200
DUPEMODE BAD
DEFAULTZONE 2
INBOUND "$z/inbound"
OUTBOUND "$z/outbound"
TEMPDIR "$z/tmp"
CREATEPKTDIR "$z/tmp"
PACKETDIR "$z/packets"
STATSFILE "$z/stats"
AKA 2:250/1.0
AKA 21:1/100.0
DOMAIN "FidoNet"
NODE 2:250/2.0 "" ""
NODE 21:1/1.0 "" ""
ROUTE "21:*/*.*" "21:1/1.0" 21:1/100.0
ROUTE "*:*/*.*" "2:250/2.0" 2:250/1.0
NETMAIL "NETMAIL" 2:250/1.0 MSG "$z/node/netmail"
AREA "BAD" 2:250/1.0 MSG "$z/bad"
PREFS
cm2() { crashmail SETTINGS "$z/crashmail.prefs" "$@" >>"$z/crashmail.out" 2>&1; }
# Exports what waits in the area; the packets, wherever the tosser put
# them, decoded into $z/$1.txt.
scan2() {
  cm2 SCAN
  : >"$z/$1.txt"
  for p in $(find "$z"/outbound* "$z/packets" -type f \( -name '*.out' -o -name '*.pkt' \)); do
    echo "in ${p#"$z/"}" >>"$z/$1.txt"
    $ftn pkt "$p" >>"$z/$1.txt"
    mv "$p" "$z/sent/"
  done
}

printf 'join as Zeta Reach\ninfo\n' >"$z/zed.txt"
crashwrite DIR "$z/in" FROMNAME "Zed Zone" FROMADDR 21:1/5.0 \
  TONAME Velmorant TOADDR 21:1/100.0 SUBJECT Andromeda TEXT "$z/zed.txt" >/dev/null
msgid=$($ftn pkt "$z"/in/*.pkt | sed -n 's/^^AMSGID: //p')
cm2 TOSSDIR "$z/in" NOSECURITY
"$velmora" in -path "$z/node/" >"$z/in.log" 2>&1 || fail "two zones: velmora in ended with $?"
scan2 reply
expect "two zones: the reply waits for zone 21" "in outbound.015/" "$z/reply.txt"
expect "two zones: the reply leaves for the second zone's hub" "packet 21:1/100.0 -> 21:1/1.0" "$z/reply.txt"
expect "two zones: reply from the node's second-zone address" "from:    Velmorant/LX 1.01, 21:1/100.0" "$z/reply.txt"
expect "two zones: reply to the player in that zone" "to:      Zed Zone, 21:1/5.0" "$z/reply.txt"
expect "two zones: INTL within one zone" "^AINTL 21:1/5 21:1/100" "$z/reply.txt"
if [ -n "$msgid" ]; then
  expect "two zones: REPLY names the order's MSGID" "^AREPLY: $msgid" "$z/reply.txt"
else
  fail "two zones: crashwrite gave the order no MSGID"
fi

"$quivarin" turn "$z/node/games/andromeda/" -path "$z/node/" >"$z/turn.log" 2>&1 ||
  fail "two zones: quivarin turn ended with $?"
"$velmora" out -game Andromeda -path "$z/node/" >"$z/out.log" 2>&1 ||
  fail "two zones: velmora out ended with $?"
scan2 report
expect "two zones: the report waits for zone 21" "in outbound.015/" "$z/report.txt"
expect "two zones: the report leaves for the second zone's hub" "packet 21:1/100.0 -> 21:1/1.0" "$z/report.txt"
expect "two zones: report from the node's second-zone address" "from:    Velmorant/LX 1.01, 21:1/100.0" "$z/report.txt"
expect "two zones: report to the player in that zone" "to:      Zed Zone, 21:1/5.0" "$z/report.txt"
expect "two zones: the report's subject" 'subject: Report for game "Andromeda"' "$z/report.txt"
if grep -q ' -> 2:' "$z/reply.txt" "$z/report.txt"; then
  fail "two zones: something left for the first zone"; cat "$z/reply.txt" "$z/report.txt"
else
  pass "two zones: nothing left for the first zone"
fi
complaints=$(grep -E '^! |(Bad|Duplicate) messages: *[1-9]' "$z/crashmail.log" || true)
if [ -z "$(ls "$z/bad")" ] && [ -z "$complaints" ]; then
  pass "two zones: crashmail found nothing wrong in what we wrote"
else
  fail "two zones: crashmail complained:"; echo "$complaints"; ls "$z/bad"
fi

if [ "$failures" -ne 0 ]; then
  echo "crashmail.sh: $failures checks failed; crashmail's logs:"
  cat "$t/crashmail.log"
  cat "$z/crashmail.log" 2>/dev/null || true
  exit 1
fi
echo "crashmail.sh: the round trip through crashmail passed"
