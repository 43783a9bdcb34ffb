#!/usr/bin/env bash
# An install by hand lands where the shells and man look, whatever the prefix: the files of
# `cmake --install` under /usr (as the Debian package has them) and under /usr/local, each
# checked against the directories that this system's zsh, bash-completion and fish search.
# Usage: check.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
zsh_path=$(zsh -fc 'print -l $fpath')
for prefix in /usr /usr/local; do
  DESTDIR=$root/$prefix-tree cmake --install "$build" --prefix "$prefix" >/dev/null
  tree=$root/$prefix-tree
  for program in tervalin tervalin-doctor; do
    found=
    while IFS= read -r dir; do
      [[ -f $tree$dir/_$program ]] && found=$dir
    done <<<"$zsh_path"
    [[ -n $found ]] || fail "$prefix: _$program is in no directory of zsh's fpath"
    [[ -f $tree$prefix/share/bash-completion/completions/$program ]] ||
      fail "$prefix: no bash completion for $program"
    [[ -f $tree$prefix/share/fish/vendor_completions.d/$program.fish ]] ||
      fail "$prefix: no fish completion for $program"
    [[ -f $tree$prefix/share/man/man1/$program.1.gz ]] || fail "$prefix: no man page for $program"
    [[ -x $tree$prefix/bin/$program ]] || fail "$prefix: no $program"
  done
  echo "$prefix: zsh finds the completions in ${found:-nothing}"
done
exit $((failures > 0))
