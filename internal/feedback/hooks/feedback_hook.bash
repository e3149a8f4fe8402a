# tarnvik feedback hook for bash.
# Ctrl-G marks the command line as a wrong suggestion; the command you run
# next is recorded as its correction (tarnvik feedback submit).
case $- in *i*) ;; *) return 0 ;; esac

TARNVIK_FEEDBACK_WITH_DIFF=%WITH_DIFF%
TARNVIK_FEEDBACK_DIR="$HOME/.tarnvik"

tarnvik_mark_suggestion_bash() {
  mkdir -p -- "$TARNVIK_FEEDBACK_DIR"
  printf '%s' "$READLINE_LINE" > "$TARNVIK_FEEDBACK_DIR/last_suggestion_cmd"
}
bind -x '"\C-g": tarnvik_mark_suggestion_bash'

tarnvik_preexec() {
  local d="$TARNVIK_FEEDBACK_DIR"
  [ -f "$d/last_suggestion_cmd" ] || return 0
  cat -- "$d/last_suggestion_cmd" > "$d/.pending_wrong"
  printf '%s' "$1" > "$d/.pending_correct"
}

tarnvik_precmd() {
  local status_before=$? d="$TARNVIK_FEEDBACK_DIR"
  if [ -f "$d/.pending_wrong" ] && [ -f "$d/.pending_correct" ]; then
    # The captured lines travel as single arguments and are never evaluated.
    local wrong correct f
    wrong="$(cat -- "$d/.pending_wrong")"
    correct="$(cat -- "$d/.pending_correct")"
    local -a args=(feedback submit --sentiment=bad --kind=command --source=shell --agent=editor
                   "--wrong=$wrong" "--correct=$correct")
    [ "$TARNVIK_FEEDBACK_WITH_DIFF" = 1 ] && args+=(--capture-diff)
    if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      while IFS= read -r f; do
        [ -n "$f" ] && args+=(--files "$f")
      done < <(git diff --name-only 2>/dev/null)
    fi
    tarnvik "${args[@]}" >/dev/null 2>&1
    rm -f -- "$d/.pending_wrong" "$d/.pending_correct" "$d/last_suggestion_cmd"
  fi
  __tarnvik_histnum=$(tarnvik_history_entry number)
  __tarnvik_armed=1
  return $status_before
}

# The number or the text of the newest history entry; nothing when history
# keeps none.
tarnvik_history_entry() {
  local entry
  entry="$(HISTTIMEFORMAT= builtin history 1)"
  [[ $entry =~ ^[[:space:]]*([0-9]+)[*[:space:]][[:space:]](.*)$ ]] || return 0
  if [ "$1" = number ]; then printf '%s' "${BASH_REMATCH[1]}"; else printf '%s' "${BASH_REMATCH[2]}"; fi
}

# The DEBUG trap fires before every simple command. Only the first command of
# a line typed at the prompt counts; the commands of the prompt command (this
# hook's own and whatever ran there before) and the Ctrl-G binding do not.
tarnvik_debug_trap() {
  [ -n "${COMP_LINE-}" ] && return
  [ "${__tarnvik_armed-}" = 1 ] || return
  case "$BASH_COMMAND" in
    tarnvik_precmd | tarnvik_mark_suggestion_bash | tarnvik_debug_trap) return ;;
  esac
  local piece pieces
  IFS=';' read -r -a pieces <<<"$PROMPT_COMMAND"
  for piece in "${pieces[@]}"; do
    piece="${piece#"${piece%%[![:space:]]*}"}"
    piece="${piece%"${piece##*[![:space:]]}"}"
    [ "$piece" = "$BASH_COMMAND" ] && return
  done
  __tarnvik_armed=0
  # The trap sees only this first simple command; the line as typed is the
  # history entry it made. A line history did not keep (ignorespace,
  # ignoredups, history off) leaves the entry number as it was.
  local line="$BASH_COMMAND" number
  number=$(tarnvik_history_entry number)
  [ -n "$number" ] && [ "$number" != "${__tarnvik_histnum-}" ] && line=$(tarnvik_history_entry text)
  tarnvik_preexec "$line"
}
trap 'tarnvik_debug_trap' DEBUG
# Sourced again (a second `. ~/.bashrc`), the prompt command keeps one call.
case "$PROMPT_COMMAND" in
  tarnvik_precmd\;*) ;;
  *) PROMPT_COMMAND="tarnvik_precmd; ${PROMPT_COMMAND}" ;;
esac
