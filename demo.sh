#!/usr/bin/env bash
# Builds velmora, quivarin and velmoradm, then plays the example node's
# game Andromeda on a copy in a temporary directory for three turns:
# velmora in -> quivarin turn -> velmora out, printing every netmail that
# a player receives. ./demo.sh --keep leaves the copy for a look around.
set -euo pipefail
cd "$(dirname "$0")"
keep=no
[ "${1:-}" = "--keep" ] && keep=yes
build=$PWD/build-demo
jobs=$(nproc 2>/dev/null || echo 2)
echo "Building velmora, quivarin and velmoradm in $build ..."
cmake -S . -B "$build" -DVELMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target velmora quivarin velmoradm >/dev/null
velmora=$build/velmora
quivarin=$build/engine/quivarin
adm=$build/admin/velmoradm

node=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo-XXXXXX")
if [ "$keep" = no ]; then trap 'rm -rf "$node"' EXIT; fi
cp -R examples/node/. "$node"
cd "$node"
unset VELMORA
log=$node/demo.log

# Runs one program quietly; its console output goes to the demo log and
# is shown only when it fails.
step() {
  echo "\$ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "FAILED: $*" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

highest() {
  ls netmail | sed -n 's/^\([0-9][0-9]*\)\.msg$/\1/p' | sort -n | tail -n 1
}

# Every message posted since number $1: what the players receive.
show_since() {
  local n shown=no
  for n in $(ls netmail | sed -n 's/^\([0-9][0-9]*\)\.msg$/\1/p' | sort -n); do
    if [ "$n" -gt "$1" ]; then
      echo "------------------------------------------------------------------"
      "$adm" msgs "$n" -path ./
      shown=yes
    fi
  done
  if [ "$shown" = yes ]; then
    echo "------------------------------------------------------------------"
  else
    echo "  (no netmail: every order was accepted and goes to the engine)"
  fi
}

# A later turn's orders arrive: the tosser puts them into the netmail
# area under the next free numbers.
deliver() {
  local n f
  n=$(highest)
  for f in turns/"$1"/*.msg; do
    n=$((${n:-1} + 1))
    cp "$f" netmail/"$n".msg
  done
}

echo
echo "The example node, copied to $node:"
"$adm" check -path ./ | sed -e 's/^/  /'
step "$quivarin" init games/andromeda/ -seed 42 -path ./

for turn in 1 2 3; do
  [ "$turn" -gt 1 ] && deliver "$turn"
  echo
  echo "================================ Turn $turn ================================"
  echo "The players' orders, waiting in the netmail area:"
  for n in $("$adm" msgs -path ./ | grep ' -> Velmorant ' | grep -v '\brcv\b' | awk '{print $1}'); do
    # The sender and the text, without the kludge lines.
    "$adm" msgs "$n" -path ./ |
      awk '/^From:/ { print "  " $0 } body && !/^\^A/ { print "  | " $0 } /^$/ { body = 1 }'
  done
  mark=$(highest)
  step "$velmora" in -path ./
  echo
  echo "velmora in answers at once:"
  show_since "${mark:-0}"
  step "$quivarin" turn games/andromeda/ -path ./
  mark=$(highest)
  step "$velmora" out -game Andromeda -path ./
  echo
  echo "After the engine's turn, velmora out sends the reports:"
  show_since "${mark:-0}"
done

echo
echo "The players after three turns:"
"$adm" show players -path ./ | sed -e 's/^/  /'
echo "The galaxy as the engine sees it:"
"$quivarin" show games/andromeda/ | sed -n '/^Empires/,$p' | sed -e 's/^/  /'
if [ "$keep" = yes ]; then
  echo "The node is kept in $node (the programs' output is in $log)."
fi
