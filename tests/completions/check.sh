#!/usr/bin/env bash
# Drives the generated completions in their real shells: bash through COMP_WORDS/COMP_CWORD and
# as a user meets it (an interactive bash with bash-completion loaded, in tmux, where bash splits
# "--option=value" at "="), fish through `complete -C`, zsh through a tmux session.
# Usage: check.sh SHARE_DIR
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
doctor_complete() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tervalin_doctor
           ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$share/tervalin-doctor.bash" "$@"
}
expect "doctor options" "$(doctor_complete tervalin-doctor --)" "--base-url --config --help --json --version "
expect "doctor base url value" "$(doctor_complete tervalin-doctor --base-url "")" ""
dir=$(mktemp -d)
# A private tmux server (its own socket in our own directory) and session: nothing is shared
# with another run of this check or with the user's tmux.
tmux_cmd() { tmux -S "$dir/tmux.sock" "$@"; }
# The shells end on the server's hang-up, after kill-server returns: removing the directory is
# tried until nothing writes into it any more (for at most 5 s).
cleanup() {
  tmux_cmd kill-server 2>/dev/null || true
  local deadline=$((SECONDS + 5))
  until rm -rf "$dir" 2>/dev/null; do
    ((SECONDS < deadline)) || { rm -rf "$dir"; return; }
    sleep 0.05
  done
}
trap cleanup EXIT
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
# A value in the same word, as bash completes it.
expect "fish mode joined" "$(fish_complete 'tervalin watch request --mode=h')" "--mode=html --mode=http "
expect "fish cadence joined" "$(fish_complete 'tervalin qa request --cadence=on')" \
  "--cadence=on-deploy --cadence=one-time "
expect "fish auth-mode joined" "$(fish_complete 'tervalin watch request --auth-mode=api-key-o')" \
  "--auth-mode=api-key-only "
expect "fish config joined" "$(fish_complete "tervalin --config=$dir/conf")" "--config=$dir/conf-a.json "
doctor_fish() {
  fish -c "source '$share/tervalin-doctor.fish'; complete -C '$1'" | cut -f1 | sort | tr '\n' ' '
}
expect "fish doctor" "$(doctor_fish 'tervalin-doctor --j')" "--json "

# zsh draws its completions on a terminal, so it runs in tmux and the check reads the screen.
# Every step waits for what it expects to see, up to a deadline: a cold compinit on a busy
# machine takes seconds, and a fixed sleep is either too short there or wasted everywhere else.
session=zsh
screen() { tmux_cmd capture-pane -t "$session" -p | grep -v '^$' | tr -s ' ' | tr '\n' '|'; }
wait_for_screen() {  # wait_for_screen WANT: the screen's non-empty lines, joined by |
  local deadline=$((SECONDS + 60)) got
  while :; do
    got=$(screen)
    [[ "$got" == "$1" ]] && return 0
    ((SECONDS < deadline)) || { printf '%s' "$got"; return 1; }
    sleep 0.1
  done
}
# The prompt is "> "; tmux drops the trailing space of each line it captures.
zsh_run() {  # zsh_run MARK COMMAND: runs COMMAND on a fresh line, then waits for a cleared
  # screen that shows only the marker line and the next prompt.
  tmux_cmd send-keys -t "$session" C-u "$2; clear; echo ready-$1" Enter
  wait_for_screen "ready-$1|>|" >/dev/null || echo "zsh did not finish: $2" >&2
}
zsh_expect() {  # zsh_expect NAME WORDS WANT [KEYS...]: types WORDS, presses Tab (or KEYS),
  # and waits to see WANT
  local mark=${1// /-} got want=$3
  zsh_run "$mark" :
  tmux_cmd send-keys -t "$session" -l "$2"
  shift 3
  if (($# == 0)); then set -- Tab; fi
  for key in "$@"; do tmux_cmd send-keys -t "$session" "$key"; done
  got=$(wait_for_screen "ready-$mark|$want") && got="ready-$mark|$want"
  expect "$mark" "$got" "ready-$mark|$want"
  tmux_cmd send-keys -t "$session" C-c
}
tmux_cmd new-session -d -s zsh -x 160 -y 30 "env -i HOME=$dir TERM=xterm PS1='> ' zsh -f"
zsh_run setup "fpath=($share \$fpath); autoload -Uz compinit; compinit -u -d $dir/zcomp; tervalin() { :; }"
zsh_expect "zsh mode" 'tervalin watch request --mode ' "> tervalin watch request --mode|ai-html ai-image html http|"
zsh_expect "zsh prefix" 'tervalin wa' "> tervalin watch|"
# A value in the same word, as bash completes it.
zsh_expect "zsh mode joined" 'tervalin watch request --mode=ai-i' "> tervalin watch request --mode=ai-image|"
zsh_expect "zsh focus joined" 'tervalin qa request --focus=v' "> tervalin qa request --focus=visual|"
zsh_expect "zsh cadence joined list" 'tervalin qa request --cadence=on' \
  "> tervalin qa request --cadence=on|on-deploy one-time|"
zsh_expect "zsh auth-mode joined" 'tervalin watch request --auth-mode=api-key-p' \
  "> tervalin watch request --auth-mode=api-key-plus-email|"
zsh_expect "zsh config joined" "tervalin --config=$dir/conf-" "> tervalin --config=$dir/conf-a.json|"
zsh_run doctor "tervalin-doctor() { :; }"
zsh_expect "zsh doctor" 'tervalin-doctor --js' "> tervalin-doctor --json|"

# bash as a user has it: interactive, bash-completion loaded, the completion file sourced.
session=bash
mkdir -p "$dir/subdir"
touch "$dir/prefix-a.json"
tmux_cmd new-session -d -s bash -x 160 -y 30 "env -i HOME=$dir HISTFILE= TERM=xterm PS1='> ' bash --norc --noprofile -i"
# A list shows at the first Tab, so that each step is one key.
zsh_run setup "source /usr/share/bash-completion/bash_completion; source $share/tervalin.bash; cd $dir; bind 'set show-all-if-ambiguous on'"
zsh_expect "bash mode joined" 'tervalin watch request --mode=ai-i' "> tervalin watch request --mode=ai-image|"
zsh_expect "bash mode joined list" 'tervalin watch request --mode=h' \
  "> tervalin watch request --mode=h|html http|> tervalin watch request --mode=ht|"
zsh_expect "bash auth-mode joined" 'tervalin watch request --auth-mode=api' \
  "> tervalin watch request --auth-mode=api|api-key-only api-key-plus-email|> tervalin watch request --auth-mode=api-key-|"
zsh_expect "bash config joined" "tervalin --config=$dir/pre" "> tervalin --config=$dir/prefix-a.json|"
# A directory completes with its "/" and no space: the next key goes on inside it.
zsh_expect "bash config directory" "tervalin --config $dir/sub" "> tervalin --config $dir/subdir/x|" Tab x
zsh_expect "bash subcommand after globals" "tervalin --config $dir/c.json --base-url=http://x wa" \
  "> tervalin --config $dir/c.json --base-url=http://x watch|"

if ((failures > 0)); then
  echo "$failures completion checks failed" >&2
  exit 1
fi
echo "completions: bash, fish and zsh give the expected candidates"
