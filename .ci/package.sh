#!/usr/bin/env bash
# CI: the Debian package. Builds velmorant_*.deb as README's "Installing on
# a node" says, lints it, installs it as a sysop would, runs the programs
# from /usr/bin, then purges it and checks that nothing of it is left under
# /usr. Needs root, dpkg-dev (dpkg-shlibdeps), lintian and man-db.
#   .ci/package.sh [build-dir]   (default: build-deb/)
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
build=$(realpath -m "${1:-build-deb}")
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# A fresh tree each time, so that no .deb of an earlier version is taken.
rm -rf "$build"
cmake -S . -B "$build" -DVELMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target package
debs=("$build"/velmorant_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# The Depends line is dpkg-shlibdeps' work: the C and C++ runtimes and
# libxcrypt, which hashes the passwords.
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6 libcrypt1; do
  [[ "$depends" == *"$lib (>= "* ]] || fail "Depends lacks $lib: $depends"
done
# The programs stripped, .comment as well, and hardened as Debian builds
# its own: canaries, checked calls (__*_chk), PIE, RELRO and BIND_NOW.
dpkg-deb -x "$deb" "$work/deb"
for f in usr/bin/velmora usr/bin/quivarin usr/bin/velmoradm; do
  file_type=$(file -b "$work/deb/$f")
  [[ "$file_type" == *", stripped"* ]] || fail "$f is not stripped: $file_type"
  elf=$(readelf -W -h -l -S -d --dyn-syms "$work/deb/$f")
  grep -qE '^ *Type: +DYN ' <<<"$elf" || fail "$f is not position-independent"
  grep -qF ' .comment ' <<<"$elf" && fail "$f has a .comment section"
  grep -q ' GNU_RELRO ' <<<"$elf" || fail "$f has no RELRO segment"
  grep -q 'BIND_NOW' <<<"$elf" || fail "$f is not linked with -z now"
  grep -q ' __stack_chk_fail@' <<<"$elf" || fail "$f has no stack protector"
  checked=$(grep -o ' __[a-z0-9_]*_chk@' <<<"$elf" | grep -v stack_chk || true)
  [ -n "$checked" ] || fail "$f calls no checked (fortified) functions"
done

# Errors fail the package; of the rest, no hardening tag and no section
# that strip should have taken (info tags included).
lint=$(lintian -I --fail-on error "$deb")
[ -z "$lint" ] || echo "$lint"
if grep -E ': (hardening-[a-z-]+|binary-has-unneeded-section) ' <<<"$lint"; then
  fail "lintian: the programs are not hardened or not stripped as Debian's"
fi

# A run stopped half-way may have left the package installed.
if dpkg-query -W velmorant >/dev/null 2>&1; then apt-get purge -y -q velmorant; fi
find /usr | sort >"$work/usr-before"
apt-get install -y -q "$deb"
for prog in velmora quivarin velmoradm; do
  [ "$(command -v "$prog")" = "/usr/bin/$prog" ] || fail "$prog is not /usr/bin/$prog"
done

velmora '?' >"$work/help"
# The package's version and the program's identity come from one string.
version=$(dpkg-query -W -f '${Version}' velmorant)
grep -qxF "Morvethan Velmorant/LX ${version%-*}" "$work/help" ||
  fail "velmora's banner does not name version ${version%-*}: $(head -3 "$work/help")"
grep -q '^usage: velmora' "$work/help" || fail "velmora ? shows no usage"

# A new node with the example's game in it, its galaxy made by the engine:
# check must find nothing wrong (an empty game list alone is a warning).
node=$work/node/
velmoradm init "$node" -address 2:250/1.0
mkdir "${node}games"
cp -R /usr/share/doc/velmorant/examples/node/games/andromeda "${node}games/"
quivarin init "${node}games/andromeda/" -seed 7 -path "$node"
echo "${node}games/andromeda/" >>"${node}gamelist.data"
velmoradm check -path "$node"

for page in velmora:1 velmoradm:1 velmora.data:5 quivarin:6; do
  name=${page%:*} sect=${page#*:}
  where=$(man -w "$sect" "$name")
  [ "$where" = "/usr/share/man/man$sect/$name.$sect.gz" ] || fail "man -w $name: $where"
  warnings=$(man "$sect" "$name" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $name warns: $warnings"
done
for f in copyright changelog.Debian.gz README.md PLAYERS.md engine/RULES.md \
         examples/node/velmora.data; do
  [ -f "/usr/share/doc/velmorant/$f" ] || fail "/usr/share/doc/velmorant/$f is missing"
done

dpkg-query -L velmorant >"$work/listed"
apt-get purge -y -q velmorant
dpkg-query -W velmorant >/dev/null 2>&1 && fail "velmorant is still known to dpkg"
while read -r path; do
  # Directories that were there before, such as /usr/bin, stay.
  if [ -e "$path" ] && { [ ! -d "$path" ] || ! grep -qxF "$path" "$work/usr-before"; }; then
    fail "left behind: $path"
  fi
done <"$work/listed"
find /usr | sort >"$work/usr-after"
diff -u "$work/usr-before" "$work/usr-after" || fail "/usr differs after the purge"
echo "package: $(basename "$deb") built, installed, run and purged"
