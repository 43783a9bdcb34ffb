#!/usr/bin/env bash
# Drives the generated completions in their real shells: bash through COMP_WORDS/COMP_CWORD,
# fish through `complete -C`, zsh through a tmux session. Usage: check.sh SHARE_DIR
set -euo pipefail
share=$1
failures=0
expect() {  # expect NAME ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    echo "FAIL $1: got [$2], want [$3]" >&2
    failures=$((failures + 1))
  fi
}

bash_complete() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tervalin
           ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$share/tervalin.bash" "$@"
}
expect "bash top" "$(bash_complete tervalin "")" "--base-url --config --help --version -V -h account auth help qa watch "
expect "bash prefix" "$(bash_complete tervalin wa)" "watch "
expect "bash globals deeper" "$(bash_complete tervalin --base-url http://x watch request --co)" "--config "
expect "bash mode" "$(bash_complete tervalin watch request --mode "")" "ai-html ai-image html http "
expect "bash auth-mode joined" "$(bash_complete tervalin watch request --auth-mode=api)" "api-key-only api-key-plus-email "
expect "bash focus" "$(bash_complete tervalin qa request --focus v)" "visual visual-copy "
expect "bash cadence" "$(bash_complete tervalin qa request --cadence "")" "daily on-deploy one-time "
expect "bash free value" "$(bash_complete tervalin watch request --url "")" ""
dir=$(mktemp -d)
trap 'rm -rf "$dir"; tmux kill-session -t tervalin-completion 2>/dev/null || true' EXIT
touch "$dir/conf-a.json"
expect "bash config files" "$(bash_complete tervalin --config "$dir/conf")" "$dir/conf-a.json "

fish_complete() {
  fish -c "source '$share/tervalin.fish'; complete -C '$1'" | cut -f1 | sort | tr '\n' ' '
}
expect "fish prefix" "$(fish_complete 'tervalin wa')" "watch "
expect "fish auth" "$(fish_complete 'tervalin auth ')" "clear help import-key show "
expect "fish mode" "$(fish_complete 'tervalin watch request --mode ')" "ai-html ai-image html http "
expect "fish cadence" "$(fish_complete 'tervalin qa request --cad')" "--cadence "
expect "fish config files" "$(fish_complete "tervalin --config $dir/conf")" "$dir/conf-a.json "

tmux kill-session -t tervalin-completion 2>/dev/null || true
tmux new-session -d -s tervalin-completion -x 160 -y 30 "env -i HOME=$dir TERM=xterm zsh -f"
sleep 0.5
tmux send-keys -t tervalin-completion "fpath=($share \$fpath); autoload -Uz compinit; compinit -u -d $dir/zcomp; tervalin() { :; }; PS1='> '; clear" Enter
sleep 0.5
zsh_complete() {
  tmux send-keys -t tervalin-completion C-u "$1" Tab
  sleep 0.6
  tmux capture-pane -t tervalin-completion -p | grep -v '^$' | tail -n 2 | tr -s ' ' | tr '\n' '|'
  tmux send-keys -t tervalin-completion C-c
  sleep 0.2
  tmux send-keys -t tervalin-completion clear Enter
  sleep 0.2
}
expect "zsh mode" "$(zsh_complete 'tervalin watch request --mode ')" "> tervalin watch request --mode|ai-html ai-image html http|"
expect "zsh prefix" "$(zsh_complete 'tervalin wa')" "> tervalin watch|"

if ((failures > 0)); then
  echo "$failures completion checks failed" >&2
  exit 1
fi
echo "completions: bash, fish and zsh give the expected candidates"
