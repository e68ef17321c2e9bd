#!/usr/bin/env bash
# bash completion of ravenquill: it offers exactly the commands and options that `ravenquill --help`
# lists, the merge modes after --mode, folders after --favourites and files after import-html.
#   test_completion.sh RAVENQUILL_PROGRAM COMPLETION_FILE
set -euo pipefail
program=$1
completion=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

help=$(HOME=/nonexistent "$program" --help)
help_options=$(grep -oE -- '(^|[^a-z-])--[a-z][a-z0-9-]*' <<< "$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)
help_commands=$(sed -n 's/^usage: ravenquill //p' <<< "$help" | sed 's/\[options\]//' | tr '|' '\n' |
                awk 'NF { print $1 }' | sort -u)
[ -n "$help_options" ] && [ -n "$help_commands" ] || { echo "FAIL: nothing read from --help"; exit 1; }

# shellcheck source=/dev/null
source "$completion"
[[ $(complete -p ravenquill) == *"-F _ravenquill"* ]] || fail "no completion registered for ravenquill"

complete_words() {  # the words of a command line; the last one is being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _ravenquill ravenquill "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}

expect() {  # what words... : expected (newline separated), then the command line
  local what=$1 expected=$2
  shift 2
  local got
  got=$(complete_words "$@")
  if [ "$got" != "$expected" ]; then
    fail "$what: expected [$(tr '\n' ' ' <<< "$expected")] got [$(tr '\n' ' ' <<< "$got")]"
  else
    echo "ok: $what"
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Favorites" "$work/Fonts"
touch "$work/Favs.html"

expect "commands after the program" "$help_commands" ravenquill ""
expect "options after a command" "$help_options" ravenquill sync ""
expect "options by their dash" "$help_options" ravenquill --
expect "a command after an option and its value" "$help_commands" ravenquill --service host:1 ""
expect "a prefix of a command" "sign-in
sign-out" ravenquill sig
expect "merge modes" "local
merge
server" ravenquill sync --mode ""
expect "folders after --favourites" "$work/Favorites
$work/Fonts" ravenquill sync --favourites "$work/F"
expect "files after import-html" "$work/Favorites
$work/Favs.html
$work/Fonts" ravenquill import-html "$work/F"
expect "nothing for a user name" "" ravenquill sign-in ""
exit $failed
