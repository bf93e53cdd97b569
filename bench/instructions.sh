#!/usr/bin/env bash
# Instructions per record of the records' wire code, per element of an int64 array beside a memcpy
# of its bytes, and per call through the client proxy,
# counted by callgrind: runs bench/records_driver and bench/calls_driver at two iteration counts
# and divides the difference in instructions by the difference in records or calls, so that
# start-up and set-up cancel. Then the heap operations per call, the same way from native runs.
#
#   bench/instructions.sh [BUILD_DIR] [--profile]
#
# BUILD_DIR: a build tree (relative to the current directory or to the repository), default
# build/default; use an optimised one (not a sanitizer build). The drivers are built if missing.
# --profile: also print callgrind_annotate's top functions for each workload's larger run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build=""
profile=0
for arg in "$@"; do
  case "$arg" in
    --profile) profile=1 ;;
    -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) build="$arg" ;;
  esac
done
if [ -z "$build" ]; then
  build="$root/build/default"
elif [ ! -d "$build" ] && [ -d "$root/$build" ]; then
  build="$root/$build"
fi
[ -d "$build" ] || { echo "instructions.sh: no build tree at $build (cmake --preset default first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed (scripts/setup)" >&2; exit 2; }

for target in records_driver calls_driver; do
  if [ ! -x "$build/bench/$target" ]; then
    cmake --build "$build" --target "$target" >&2
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The driver and unit of the measurements that follow (records, then calls).
driver="$build/bench/records_driver"
unit=record

# instructions WORKLOAD ITERATIONS -> total instructions (Ir) of one driver run
instructions() {
  local out="$work/callgrind.$1.$2"
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" "$1" "$2" \
      >"$work/stdout" 2>"$work/valgrind.log"; then
    echo "instructions.sh: $driver $1 $2 failed:" >&2
    cat "$work/stdout" "$work/valgrind.log" >&2
    exit 1
  fi
  awk '/^summary:/ { print $2; exit }' "$out"
}

units_per_iteration() {
  "$driver" "$1" 0 | awk -F': ' -v unit="$unit" '$1 == unit "s per iteration" { print $2 }'
}

# measure LABEL WORKLOAD LOW HIGH TARGET
measure() {
  local label="$1" workload="$2" low="$3" high="$4" target="$5"
  local per low_ir high_ir result verdict=""
  per="$(units_per_iteration "$workload")"
  low_ir="$(instructions "$workload" "$low")"
  high_ir="$(instructions "$workload" "$high")"
  result="$(awk -v a="$low_ir" -v b="$high_ir" -v n="$(( (high - low) * per ))" \
    'BEGIN { printf "%.1f", (b - a) / n }')"
  if [ -n "$target" ]; then
    if awk -v r="$result" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
      verdict="  (target <= $target: met)"
    else
      verdict="  (target <= $target: ABOVE)"
    fi
  fi
  last="$result"
  printf '%-44s %10s instructions/%s%s\n' "$label" "$result" "$unit" "$verdict"
  printf '    %s: %s %ss at %s and %s iterations, %s and %s instructions\n' \
    "$workload" "$per" "$unit" "$low" "$high" "$low_ir" "$high_ir"
  if [ "$profile" -eq 1 ]; then
    # awk reads to the end, so no SIGPIPE ends the script under pipefail.
    callgrind_annotate --inclusive=no "$work/callgrind.$workload.$high" 2>/dev/null |
      awk '/^Ir/ { shown = 1 } shown && n++ < 30'
    echo
  fi
}

measure "LightState element, written and read back" lightstate 10 110 450
measure "LightState element, read into a fresh vector" lightstate-fresh 10 110 700
measure "DisplayOutInfo (16-byte text), marker+frame" displayoutinfo 1000 101000 400

unit=element
measure "1000 int64, written and read back" int64s 10 110 ""
array="$last"
measure "1000 int64, memcpy there and back" int64s-memcpy 10 110 ""
awk -v a="$array" -v m="$last" 'BEGIN {
  d = a - m; printf "%-44s %10.1f instructions/element  (target <= 2: %s)\n",
    "int64 array above memcpy", d, d <= 2 ? "met" : "ABOVE" }'

driver="$build/bench/calls_driver"
unit=call
measure "displaySetBrightness through the proxy" brightness 1000 11000 600
measure "displaySetBrightness, direct virtual call" brightness-direct 1000 11000 40
measure "DisplayUniversal (16-byte text), proxy" universal 1000 11000 ""
measure "DisplayUniversal, direct virtual call" universal-direct 1000 11000 ""

# heap_per_call WORKLOAD: allocations, reallocations and frees per call, from the difference of two
# native runs (the driver counts every heap operation of its counted calls).
heap_per_call() {
  local low high
  low="$("$driver" "$1" 1000 | awk '/^heap operations:/ { print $3, $4, $5 }')"
  high="$("$driver" "$1" 11000 | awk '/^heap operations:/ { print $3, $4, $5 }')"
  awk -v l="$low" -v h="$high" -v w="$1" 'BEGIN {
    split(l, a, " "); split(h, b, " ")
    none = b[1] == a[1] && b[2] == a[2] && b[3] == a[3]
    verdict = w !~ /^brightness/ ? "" : none ? "  (target 0: met)" : "  (target 0: ABOVE)"
    printf "%-44s %s malloc, %s realloc, %s free per call%s\n", "heap operations, " w,
      (b[1] - a[1]) / 10000, (b[2] - a[2]) / 10000, (b[3] - a[3]) / 10000, verdict }'
}
for workload in brightness brightness-direct universal universal-direct; do
  heap_per_call "$workload"
done
