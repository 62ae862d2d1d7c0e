# Sourced by the scripts that keep a step's output in a log file rather than on the screen.

# logged LOG COMMAND...: runs COMMAND with all its output in LOG. When it fails, shows the lines
# of the log that say why, its last lines and its path, and returns COMMAND's status.
logged() {
    local log=$1 status=0
    shift
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 || status=$?
    if ((status)); then
        echo "--- failed (status $status): $*"
        echo "--- the lines of $log that name an error:"
        grep -E 'error|Error|undefined reference|No such file|FAILED' "$log" | head -n 40 | sed 's/^/    /'
        echo "--- its last lines:"
        tail -n 15 "$log" | sed 's/^/    /'
    fi
    return "$status"
}

# grouped N: N with a comma between each group of three digits (1234567 -> 1,234,567).
grouped() {
    echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|[,.]\)/\1,\2\3/' -e 'ta'
}
