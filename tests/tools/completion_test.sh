#!/usr/bin/env bash
# The bash completion against the built tool: subcommands, options, operation names (also in
# --disable lists) and argument words. Usage: completion_test.sh COMPLETION_FILE TOOL_DIRECTORY
set -u
source "$1"
PATH="$2:$PATH"
failures=0

# expect "WORDS..." "EXPECTED REPLY": the last word is the one being completed.
expect() {
    local line=$1 want=$2
    read -ra COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quenvar
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line' completed to '$got', expected '$want'"
        failures=$((failures + 1))
    fi
}

expect "quenvar " "serve call list dump services describe demo --help --version"
expect "quenvar d" "dump describe demo"
expect "quenvar s" "serve services"
expect "quenvar services --" "--json --help"
expect "quenvar dump --" "--instance --wait --socket --help"
expect "quenvar serve --i" "--instance"
expect "quenvar call --w" "--wait"
expect "quenvar call --instance second getI" "getInterfaceVersion getInterfaceHash"
expect "quenvar describe KX" "KXsetLightBrightness KXsetLight KXType"
expect "quenvar describe Li" "LightState"
expect "quenvar describe --j" "--json"
expect "quenvar serve --t" "--threads --trace"
expect "quenvar serve --w" "--web"
expect "quenvar serve --web " ""
expect "quenvar serve --disable displaySetB" "displaySetBrightness"
expect "quenvar serve --disable displaySetFps,KXsetLightB" "displaySetFps,KXsetLightBrightness"
expect "quenvar serve --disable getInterface" ""
expect "quenvar call getI" "getInterfaceVersion getInterfaceHash"
expect "quenvar call --json --socket s.sock mftSet" "mftSetEndTimeOfAgeing"
expect "quenvar call mftDisplayTest AG" "AGEING"
expect "quenvar call KXsetLight BATTERY value0=1 value" "value= value0= values= value1= value2= value3="
expect "quenvar call DisplayUniversal 0 te" "text="
expect "quenvar call displaySetBrightness " ""
expect "quenvar list --n" "--names"

exit $((failures > 0))
