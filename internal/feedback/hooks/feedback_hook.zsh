# tarnvik feedback hook for zsh.
# Ctrl-G marks the command line as a wrong suggestion; the command you run
# next is recorded as its correction (tarnvik feedback submit).
[[ -o interactive ]] || return 0

typeset -g TARNVIK_FEEDBACK_WITH_DIFF=%WITH_DIFF%
typeset -g TARNVIK_FEEDBACK_DIR="$HOME/.tarnvik"

tarnvik_mark_suggestion_widget() {
  mkdir -p -- "$TARNVIK_FEEDBACK_DIR"
  print -rn -- "$BUFFER" >| "$TARNVIK_FEEDBACK_DIR/last_suggestion_cmd"
  zle -M "Suggestion captured"
}
zle -N tarnvik_mark_suggestion_widget
bindkey -M emacs '^G' tarnvik_mark_suggestion_widget
bindkey -M viins '^G' tarnvik_mark_suggestion_widget

preexec_tarnvik_feedback() {
  local d="$TARNVIK_FEEDBACK_DIR"
  [[ -f "$d/last_suggestion_cmd" ]] || return 0
  cat -- "$d/last_suggestion_cmd" >| "$d/.pending_wrong"
  print -rn -- "$1" >| "$d/.pending_correct"
}

precmd_tarnvik_feedback() {
  local d="$TARNVIK_FEEDBACK_DIR"
  [[ -f "$d/.pending_wrong" && -f "$d/.pending_correct" ]] || return 0
  # The captured lines travel as single arguments and are never evaluated.
  local wrong="$(<"$d/.pending_wrong")" correct="$(<"$d/.pending_correct")" f
  local -a args
  args=(feedback submit --sentiment=bad --kind=command --source=shell --agent=editor
        "--wrong=$wrong" "--correct=$correct")
  if (( $+commands[git] )) && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    for f in "${(@f)$(git diff --name-only 2>/dev/null)}"; do
      [[ -n "$f" ]] && args+=(--files "$f")
    done
  fi
  [[ "$TARNVIK_FEEDBACK_WITH_DIFF" == 1 ]] && args+=(--capture-diff)
  tarnvik "${args[@]}" >/dev/null 2>&1
  rm -f -- "$d/.pending_wrong" "$d/.pending_correct" "$d/last_suggestion_cmd"
  return 0
}

autoload -Uz add-zsh-hook
add-zsh-hook preexec preexec_tarnvik_feedback
add-zsh-hook precmd precmd_tarnvik_feedback
