#!/usr/bin/env bash
# Checks the dynamic symbol table of the interface library: every class and record that clients
# and services built elsewhere link against is there, the binder class handle and the dispatcher
# are not, and nothing else leaks out (no standard-library instances, nothing internal).
#
# usage: check_exports.sh NM CXXFILT LIBRARY
set -euo pipefail
nm=$1 cxxfilt=$2 library=$3

# "<type> <demangled name>" per defined dynamic symbol.
table=$("$nm" -D --defined-only "$library" | awk 'NF == 3 { print $2, $3 }' |
        while read -r type name; do printf '%s %s\n' "$type" "$("$cxxfilt" "$name")"; done)
raw=$("$nm" -D --defined-only "$library")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

ns='aidl::vendor::zarvo::hardware::quenvar'
base="ndk::BnCInterface<$ns::IDisplay>"

# Nothing outside the library's own namespace and the service base's one template instance.
while read -r type name; do
  case "$name" in
    "$ns::"* | "vtable for $ns::"* | "typeinfo for $ns::"* | "typeinfo name for $ns::"* | \
    "guard variable for $ns::IDisplay::hash"*) ;;
    "$base::"* | "vtable for $base" | "typeinfo for $base" | "typeinfo name for $base")
      # Weak, so that a service that instantiates the template itself meets no clash.
      [[ $type == [WV] ]] || fail "not weak: $type $name" ;;
    *) fail "unexpected export: $type $name" ;;
  esac
  [[ $name != *"(anonymous namespace)"* ]] || fail "internal symbol exported: $name"
  [[ $type != u ]] || fail "GNU-unique, so the library can never be unloaded: $name"
done <<< "$table"

# Internal by design.
for internal in displayClass _aidl_vendor_zarvo_hardware_quenvar_IDisplay_onTransact; do
  if grep -q "$internal" <<< "$raw"; then fail "exported: $internal"; fi
done

need() {  # need PREFIX [TYPES]: a symbol whose demangled name starts with PREFIX, of one of TYPES
  local prefix=$1 types=${2:-TWDBV} found
  found=$(awk -v p="$prefix" -v t="$types" \
      'index(substr($0, 3), p) == 1 && index(t, $1) > 0 { print; exit }' <<< "$table")
  [[ -n $found ]] || fail "missing: $prefix (type one of $types)"
}

operations=(displayGetBrightness displayGetFps displayGetFpsSequence displayGetInfo
            displaySetAodBrightness displaySetBrightness displaySetFps getDisplayPanelType
            mftDisplayTest mftSetEndTimeOfAgeing setColortemperature displayWriteToOeminfo
            displayWriteToOeminfoExt KXsetLightBrightness KXsetLight displaySetIdleMode
            displaySetSelfAdaptMinFps DisplayUniversal getInterfaceVersion getInterfaceHash)

for class in IDisplay BnDisplay BpDisplay IDisplayDefault; do
  need "vtable for $ns::$class" V
  need "typeinfo for $ns::$class" V
done
for op in "${operations[@]}"; do
  need "$ns::BpDisplay::$op("
  need "$ns::IDisplayDefault::$op("
done

need "$ns::IDisplay::IDisplay()"
need "$ns::IDisplay::~IDisplay()"
need "$ns::IDisplay::descriptor" D
# Weak, not GNU-unique: a unique symbol would keep the library from ever being unloaded.
need "$ns::IDisplay::hash" VW
need "guard variable for $ns::IDisplay::hash" VW
for static in fromBinder writeToParcel readFromParcel setDefaultImpl getDefaultImpl; do
  need "$ns::IDisplay::$static("
done

need "$ns::BnDisplay::BnDisplay()"
need "$ns::BnDisplay::~BnDisplay()"
need "$ns::BnDisplay::createBinder()"
need "$ns::BnDisplay::getInterfaceVersion("
need "$ns::BnDisplay::getInterfaceHash("
need "$base::asBinder()" W
need "vtable for $base" V
need "typeinfo for $base" V
need "$ns::BpDisplay::BpDisplay(ndk::SpAIBinder const&)"
need "$ns::BpDisplay::~BpDisplay()"
need "$ns::IDisplayDefault::asBinder()"
need "$ns::IDisplayDefault::isRemote()"

for record in DISPLAY_DATA DisplayOutInfo LightState; do
  need "$ns::$record::descriptor" D
  need "$ns::$record::readFromParcel(AParcel const*)"
  need "$ns::$record::writeToParcel(AParcel*) const"
  need "$ns::$record::toString"
done

if ((failures > 0)); then
  echo "$failures problem(s) in the exports of $library"
  exit 1
fi
echo "exports of $library as expected ($(wc -l <<< "$table") symbols)"
