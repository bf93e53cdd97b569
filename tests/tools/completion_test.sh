#!/usr/bin/env bash
# The bash completion against the built tool, which it asks what fits: subcommands, options
# (also after the operation), operations (also in --disable lists, less those listed already),
# and at each argument what its type offers. Usage: completion_test.sh COMPLETION_FILE TOOL_DIRECTORY
set -u
source "$1"
PATH="$(cd "$2" && pwd):$PATH"
failures=0

# expect "LINE" "EXPECTED REPLY": the line is completed at its end, as bash would with the
# cursor there.
expect() {
    local line=$1 want=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _quenvar
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line' completed to '$got', expected '$want'"
        failures=$((failures + 1))
    fi
}

expect "quenvar " "serve call list dump shell services describe transact ping demo"
expect "quenvar d" "dump describe demo"
expect "quenvar s" "serve shell services"
expect "quenvar shell " "help state set"
expect "quenvar shell --socket x set c" "colourTemperature"
expect "quenvar shell state " ""
expect "quenvar -" "--help --version"
expect "quenvar services --" "--help --json"
expect "quenvar dump --" "--help --instance --wait --socket"
expect "quenvar serve --i" "--instance"
expect "quenvar call --w" "--wait"
expect "quenvar transact --i" "--instance"
expect "quenvar ping --w" "--wait"
expect "quenvar call --instance second getI" "getInterfaceVersion getInterfaceHash"
expect "quenvar describe KX" "KXsetLightBrightness KXsetLight KXType"
expect "quenvar describe Li" "LightState"
expect "quenvar describe --j" "--json"
expect "quenvar describe KXType " ""
expect "quenvar serve --t" "--threads --trace"
expect "quenvar serve --w" "--web"
expect "quenvar serve --web " ""
expect "quenvar serve --disable displaySetB" "displaySetBrightness"
expect "quenvar serve --disable displaySetFps,KXsetLightB" "displaySetFps,KXsetLightBrightness"
expect "quenvar serve --disable displaySetFps --disable displaySetF" ""
expect "quenvar serve --disable getInterface" ""
expect "quenvar call getI" "getInterfaceVersion getInterfaceHash"
expect "quenvar call --json --socket s.sock mftSet" "mftSetEndTimeOfAgeing"
# Each position its own enumeration.
expect "quenvar call mftDisplayTest AG" "AGEING"
expect "quenvar call mftDisplayTest AGEING PATTERN_B" "PATTERN_BLACK PATTERN_BLUE"
expect "quenvar call mftDisplayTest 2 F" "FLICKER"
expect "quenvar call KXsetLight B" "BACKLIGHT BATTERY BUTTONS"
# An array element's fields, also after a comma (bash replaces what follows the '=').
expect "quenvar call KXsetLight BATTERY value0=1 value" "value0= values= value1= value2= value3="
expect "quenvar call KXsetLight BATTERY value0=1,values=2:3,value" "3,value1= 3,value2= 3,value3="
expect "quenvar call DisplayUniversal 0 te" "text="
expect "quenvar call DisplayUniversal 0 text=x " "value="
expect "quenvar call DisplayUniversal " ""
expect "quenvar call displaySetBrightness " ""
expect "quenvar call displaySetBrightness 5 --j" "--json"
expect "quenvar list --n" "--names"
expect "quenvar transact 6 i32 5 s" "s16 s8"
expect "quenvar transact 6 i32 " ""
expect "quenvar transact 6 i32 5 i" "i32 i64 i32[]"
expect "quenvar transact --reply status,i" "status,i32 status,i64 status,i32[]"
work=$(mktemp -d)
touch "$work/display.sock"
(cd "$work" && expect "quenvar ping --socket disp" "display.sock") || failures=$((failures + 1))
rm -rf "$work"

exit $((failures > 0))
