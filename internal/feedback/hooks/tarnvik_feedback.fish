# tarnvik feedback hook for fish.
# Ctrl-G marks the command line as a wrong suggestion; the command you run
# next is recorded as its correction (tarnvik feedback submit).
status is-interactive; or exit 0

set -g tarnvikfb_dir "$HOME/.tarnvik"

function tarnvikfb_mark_suggestion
    mkdir -p -- $tarnvikfb_dir
    commandline -b | string collect >$tarnvikfb_dir/last_suggestion_cmd
end
bind \cg tarnvikfb_mark_suggestion
bind -M insert \cg tarnvikfb_mark_suggestion 2>/dev/null

function tarnvikfb_preexec --on-event fish_preexec
    if test -f $tarnvikfb_dir/last_suggestion_cmd
        cat -- $tarnvikfb_dir/last_suggestion_cmd >$tarnvikfb_dir/.pending_wrong
        printf '%s' $argv[1] >$tarnvikfb_dir/.pending_correct
    end
end

function tarnvikfb_postexec --on-event fish_postexec
    set -l d $tarnvikfb_dir
    if test -f $d/.pending_wrong; and test -f $d/.pending_correct
        # The captured lines travel as single arguments and are never evaluated.
        set -l wrong (string collect <$d/.pending_wrong)
        set -l correct (string collect <$d/.pending_correct)
        set -l args feedback submit --sentiment=bad --kind=command --source=shell --agent=editor "--wrong=$wrong" "--correct=$correct"
%FISH_DIFF%
        if command -q git; and git rev-parse --is-inside-work-tree >/dev/null 2>&1
            for f in (git diff --name-only 2>/dev/null)
                set args $args --files $f
            end
        end
        tarnvik $args >/dev/null 2>&1
        rm -f -- $d/.pending_wrong $d/.pending_correct $d/last_suggestion_cmd
    end
end
