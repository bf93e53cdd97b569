#!/usr/bin/env bash
# The zsh and fish completion scripts against the built tool: what each offers, and the zsh
# one's choice between a candidate that ends the word and one that waits for more.
#   completion_shells_test.sh zsh|fish SCRIPT TOOL_DIRECTORY
set -u
shell=$1 script=$2
PATH="$(cd "$3" && pwd):$PATH"
export PATH
failures=0

# expect "WORDS..." "EXPECTED": the last word is the one under the cursor.
expect() {
    local line=$1 want=$2 got
    if [[ $shell == zsh ]]; then
        # compadd and _files stand in for zsh's completion system, which needs a terminal.
        got=$(zsh -fc '
            compadd() {
                local suffix=" "
                while [[ $1 == -* && $1 != -- ]]; do
                    [[ $1 == -S ]] && { shift; suffix=$1; }
                    shift
                done
                shift
                local c; for c in "$@"; do print -rn -- "$c$suffix|"; done
            }
            _files() { print -n "(files)"; }
            words=(${(z)1}); [[ $1 == *" " ]] && words+=("")
            CURRENT=$#words
            source "$2"' zsh "$line" "$script")
    else
        got=$(fish -c 'source $argv[2]; complete -C"$argv[1]" | string join "|"' "$line" "$script")
    fi
    if [[ $got != "$want" ]]; then
        echo "FAIL ($shell): '$line' completed to '$got', expected '$want'"
        failures=$((failures + 1))
    fi
}

if [[ $shell == zsh ]]; then
    expect "quenvar d" "dump |describe |demo |"
    expect "quenvar call mftDisplayTest AGEING PATTERN_B" "PATTERN_BLACK |PATTERN_BLUE |"
    expect "quenvar call KXsetLight 1 value0=1,value" "value0=1,values=|value0=1,value1=|value0=1,value2=|value0=1,value3=|"
    expect "quenvar serve --disable displaySetFps,KXsetLightB" "displaySetFps,KXsetLightBrightness |"
    expect "quenvar call --socket " "(files)"
else
    expect "quenvar d" "demo|describe|dump"
    expect "quenvar call mftDisplayTest AGEING PATTERN_B" "PATTERN_BLACK|PATTERN_BLUE"
    expect "quenvar call KXsetLight 1 value0=1,value" "value0=1,value1=|value0=1,value2=|value0=1,value3=|value0=1,values="
    expect "quenvar serve --disable displaySetFps,KXsetLightB" "displaySetFps,KXsetLightBrightness"
fi

exit $((failures > 0))
