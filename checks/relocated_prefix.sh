#!/usr/bin/env bash
# An install into a prefix of the test's own, as a user or a packager makes one, then moved elsewhere: no
# installed file names the build folder, and the programs of the moved prefix find their files in it, and
# nowhere else, not even when they are gone from it.
#   relocated_prefix.sh CMAKE BUILD_FOLDER
set -euo pipefail
cmake=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ryx-relocated.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "relocated prefix: $*" >&2; exit 1; }

# A home of its own, so that the autostart entry stays inside the prefix.
export HOME=$work/home
unset XDG_CONFIG_HOME DESTDIR
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "the install failed"; }

# Debug information names the build folder for the debugger, on every system (a build with -g); packages ship
# it apart, so an ELF file is looked at without it.
named=""
while IFS= read -r -d '' f; do
  scan=$f
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    objcopy --strip-debug "$f" "$work/scan" && scan=$work/scan
  fi
  if grep -qaF -- "$build" "$scan"; then
    named+="  ${f#"$work/prefix/"}: $(strings -a "$scan" | grep -F -- "$build" | head -3 | tr '\n' ' ')"$'\n'
  fi
done < <(find "$work/prefix" -type f -print0)
[ -z "$named" ] || fail "installed files name the build folder $build:"$'\n'"$named"

# Moved (as a copy elsewhere would be, and nothing is left where it was installed): the programs go by where
# they are now.
mv "$work/prefix" "$work/moved"
bin=$work/moved/bin
plugins=$(find "$work/moved" -type d -path '*/ryx/plugins')
[ -d "$plugins" ] || fail "no plug-in folder in the installed prefix"
expect() {  # expect TEXT FILE: the file holds the text
  grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "$(basename "$2") does not say: $1"; }
}
"$bin/ryx-fbhost" info >"$work/fbhost.out" 2>&1 || { cat "$work/fbhost.out" >&2; fail "ryx-fbhost info failed"; }
expect "$plugins/framebuffer/DaduPlugin.so" "$work/fbhost.out"
"$bin/ryx-imagehost" list >"$work/imagehost.out" 2>&1 || { cat "$work/imagehost.out" >&2; fail "ryx-imagehost list failed"; }
expect "$plugins/imageeditor/PemuHDImport.8ba" "$work/imagehost.out"

# Without their plug-ins and the board host they find nothing, and say where they looked: the build tree is
# never theirs.
rm -rf "$plugins" "$bin/boardhost"
if "$bin/ryx-fbhost" info >"$work/fbhost.out" 2>&1; then cat "$work/fbhost.out" >&2; fail "ryx-fbhost info worked without its plug-in"; fi
expect "$plugins/framebuffer/DaduPlugin.so" "$work/fbhost.out"
if "$bin/ryx-imagehost" list >"$work/imagehost.out" 2>&1; then cat "$work/imagehost.out" >&2; fail "ryx-imagehost list worked without its plug-ins"; fi
expect "ryx-imagehost: no plug-in modules in $plugins/imageeditor" "$work/imagehost.out"
if TMPDIR=$work "$bin/ryx-stress" --seconds 1 >"$work/stress.out" 2>&1; then cat "$work/stress.out" >&2; fail "ryx-stress ran without its board host"; fi
expect "ryx-stress: cannot start $bin/boardhost: " "$work/stress.out"
for f in fbhost imagehost stress; do
  ! grep -qF -- "$build" "$work/$f.out" || { cat "$work/$f.out" >&2; fail "ryx-$f reached into the build folder"; }
done
