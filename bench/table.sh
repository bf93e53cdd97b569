#!/usr/bin/env bash
# The cost of a call, every figure beside its target, as one Markdown table:
#  - bench_transport: the payload sweep (unpinned and pinned) and the thread sweep, each ratio
#    from interleaved blocks of the proxy and a raw ping-pong in one run, min / median / max;
#    once on the socket path and once through the shared mailboxes;
#  - bench_descriptors: a call carrying a descriptor beside the same call without, interleaved,
#    and the system calls of each on both sides (strace over two call counts), and those of 8
#    client threads on one proxy (transport_driver);
#  - user-space instructions per small cross-process call on each side, by callgrind over two
#    call counts (transport_driver), beside a raw ping-pong of the same bytes;
#  - heap operations per call on each side, cross-process (also with calls 12 ms apart) and
#    in-process, and both for a KXsetLight call of 1,365 records;
#  - the in-process figures of bench/instructions.sh (through BpDisplay, a direct call, records);
#  - an idle session's memory in the service and the client's threads with 1,000 sessions;
#  - the CPU time of an idle service with 100 connected clients, on each path.
#
#   bench/table.sh [BUILD_DIR] [--blocks N] [--calls N] [--no-pinned]
#
# BUILD_DIR: an optimised build tree (default build/default); the programs are built if needed.
# The options go to bench_transport (default 20 blocks of 1,000 calls). Timed figures move with the
# machine's load, printed first; instruction and heap counts do not.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build=""
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --blocks|--calls) pass+=("$1" "${2:?$1 needs a number}"); shift ;;
    --no-pinned) pass+=("$1") ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) build="$1" ;;
  esac
  shift
done
if [ -z "$build" ]; then
  build="$root/build/default"
elif [ ! -d "$build" ] && [ -d "$root/$build" ]; then
  build="$root/$build"
fi
[ -d "$build" ] || { echo "table.sh: no build tree at $build (cmake --preset default first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "table.sh: valgrind is not installed (scripts/setup)" >&2; exit 2; }
command -v strace >/dev/null || { echo "table.sh: strace is not installed (scripts/setup)" >&2; exit 2; }
cmake --build "$build" --target bench_transport bench_descriptors transport_driver records_driver \
  calls_driver >&2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bin="$build/bench"

echo "load: $(uptime | sed 's/^ *//'); $(nproc) CPUs"
echo
ABINDERHOST_SHARED_MEMORY=0 "$bin/bench_transport" "${pass[@]}"
echo
# The same sweep through the shared mailboxes, with their own targets.
ABINDERHOST_SHARED_MEMORY=1 "$bin/bench_transport" "${pass[@]}" --no-header
timing=()  # the options bench_descriptors takes: it has no pinned variant
for option in "${pass[@]}"; do [ "$option" = --no-pinned ] || timing+=("$option"); done
# On the socket path, where both calls' frames go.
ABINDERHOST_SHARED_MEMORY=0 "$bin/bench_descriptors" "${timing[@]}"

# row FIGURE NOW BASELINE TARGET VERDICT
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
# verdict VALUE LIMIT: met when VALUE <= LIMIT
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "not met") }'; }
# per A B N: (B - A) / N to one decimal; what rounds to zero prints as 0.0, not -0.0.
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { v = (b - a) / n; if (v > -0.05 && v < 0.05) v = 0; printf "%.1f", v }'; }

# cross MODE ITERATIONS: runs transport_driver under callgrind; leaves in $work/MODE.ITERATIONS
# the driver's output and one callgrind file per process. On the socket path: a reader that spins
# on a mailbox counts instructions for as long as callgrind keeps its peer from running.
cross() {
  local out="$work/$1.$2"
  mkdir -p "$out"
  if ! ABINDERHOST_SHARED_MEMORY=0 valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.%p" \
      "$bin/transport_driver" "$1" "$2" >"$out/stdout" 2>"$out/valgrind.log"; then
    echo "table.sh: transport_driver $1 $2 failed:" >&2
    cat "$out/stdout" "$out/valgrind.log" >&2
    exit 1
  fi
}
# ir DIR SIDE: total instructions of the client (the driver) or the service (its child)
ir() {
  local far file
  far="$(awk -F': ' '$1 == "service pid" { print $2 }' "$1/stdout")"
  for file in "$1"/callgrind.*; do
    if { [ "$2" = service ] && [ "${file##*.}" = "$far" ]; } ||
       { [ "$2" = client ] && [ "${file##*.}" != "$far" ]; }; then
      awk '/^summary:/ { print $2; exit }' "$file"
    fi
  done
}
# heap DIR SIDE FIELD(1 allocations, 2 reallocations, 3 frees)
heap() { awk -v side="$2 heap:" -v f="$3" '$1 " " $2 == side { print $(2 + f) }' "$1/stdout"; }

low=1000 high=6000
n=$((high - low))
for mode in calls raw; do cross "$mode" "$low"; cross "$mode" "$high"; done
client=$(per "$(ir "$work/calls.$low" client)" "$(ir "$work/calls.$high" client)" "$n")
service=$(per "$(ir "$work/calls.$low" service)" "$(ir "$work/calls.$high" service)" "$n")
rawClient=$(per "$(ir "$work/raw.$low" client)" "$(ir "$work/raw.$high" client)" "$n")
rawEcho=$(per "$(ir "$work/raw.$low" service)" "$(ir "$work/raw.$high" service)" "$n")
both=$(awk -v a="$client" -v b="$service" 'BEGIN { print (a > b ? a : b) }')
row "user-space instructions per small call, client / service (callgrind, $low and $high calls)" \
  "$client / $service" "raw ping-pong: $rawClient / $rawEcho" "≤ 900 each" "$(verdict "$both" 900)"

# heapText SIDE [MODE LOW HIGH] -> "A malloc, R realloc, F free|SUM" per call (default: the
# small calls)
heapText() {
  local mode="${2:-calls}" lo="${3:-$low}" hi="${4:-$high}" a r f
  a=$(per "$(heap "$work/$mode.$lo" "$1" 1)" "$(heap "$work/$mode.$hi" "$1" 1)" "$((hi - lo))")
  r=$(per "$(heap "$work/$mode.$lo" "$1" 2)" "$(heap "$work/$mode.$hi" "$1" 2)" "$((hi - lo))")
  f=$(per "$(heap "$work/$mode.$lo" "$1" 3)" "$(heap "$work/$mode.$hi" "$1" 3)" "$((hi - lo))")
  echo "$a malloc, $r realloc, $f free|$(awk -v a="$a" -v r="$r" -v f="$f" 'BEGIN { printf "%.1f", a + r + f }')"
}
clientHeap=$(heapText client)
serviceHeap=$(heapText service)
row "heap operations per small call, client; service (malloc/new, realloc, free)" \
  "${clientHeap%|*}; ${serviceHeap%|*}" "0" "0 each" \
  "$(verdict "$(awk -v a="${clientHeap#*|}" -v b="${serviceHeap#*|}" 'BEGIN { print a + b }')" 0)"

# The same calls 12 ms apart, run natively (under callgrind a park time would not mean the same):
# a binder thread waits on the connection meanwhile, its buffers with it.
for calls in 50 150; do
  mkdir -p "$work/paced.$calls"
  ABINDERHOST_SHARED_MEMORY=0 "$bin/transport_driver" paced "$calls" >"$work/paced.$calls/stdout"
done
pacedClient=$(heapText client paced 50 150)
pacedService=$(heapText service paced 50 150)
row "heap operations per small call with calls 12 ms apart, socket, client; service (malloc/new, realloc, free)" \
  "${pacedClient%|*}; ${pacedService%|*}" "0" "0 each" \
  "$(verdict "$(awk -v a="${pacedClient#*|}" -v b="${pacedService#*|}" 'BEGIN { print a + b }')" 0)"

# KXsetLight with 1,365 records: what its array costs each side beyond a small call's work.
lightsLow=20 lightsHigh=120
cross lights "$lightsLow"
cross lights "$lightsHigh"
lightsN=$((lightsHigh - lightsLow))
lightsClient=$(per "$(ir "$work/lights.$lightsLow" client)" "$(ir "$work/lights.$lightsHigh" client)" "$lightsN")
lightsService=$(per "$(ir "$work/lights.$lightsLow" service)" "$(ir "$work/lights.$lightsHigh" service)" "$lightsN")
lightsHeap() { local text; text=$(heapText "$1" lights "$lightsLow" "$lightsHigh"); echo "${text#*|}"; }
row "\`KXsetLight\` with 1,365 records: user-space instructions per call, client / service; heap operations per call, client / service (callgrind, $lightsLow and $lightsHigh calls)" \
  "$lightsClient / $lightsService; $(lightsHeap client) / $(lightsHeap service)" "—" "—" "—"

# A call carrying a descriptor makes the system calls of one without: the descriptor rides in the
# frame's own sendmsg. Counted on both sides (strace follows the service's process too), on the
# socket path: through the mailboxes only the call without a descriptor would leave the socket.
syscalls() {  # syscalls KIND CALLS -> sendto + sendmsg + recvmsg + epoll_wait of both processes
  ABINDERHOST_SHARED_MEMORY=0 strace -f -qq -c -e trace=sendto,sendmsg,recvmsg,epoll_wait -o "$work/strace.$1.$2" \
    "$bin/bench_descriptors" --only "$1" "$2" >/dev/null
  awk '$NF ~ /^(sendto|sendmsg|recvmsg|epoll_wait)$/ { n += $4 } END { print n }' \
    "$work/strace.$1.$2"
}
plainCalls=$(per "$(syscalls plain 200)" "$(syscalls plain 1200)" 1000)
fdCalls=$(per "$(syscalls descriptor 200)" "$(syscalls descriptor 1200)" 1000)
row "system calls per call, both sides: sendto + sendmsg + recvmsg + epoll_wait, with one descriptor (strace, 200 and 1,200 calls)" \
  "$fdCalls" "the same call without: $plainCalls" "≤ without" "$(verdict "$fdCalls" "$plainCalls")"

# With 8 client threads the calls still make the raw ping-pong's system calls and no others (no
# lock waits, no trips through the epoll set): what the thread sweep's ratio misses is elsewhere.
threadSyscalls() {  # threadSyscalls CALLS -> the system calls below of both processes
  ABINDERHOST_SHARED_MEMORY=0 strace -f -qq -c -e trace=sendto,sendmsg,recvmsg,epoll_wait,epoll_ctl,futex,poll \
    -o "$work/strace.threads.$1" "$bin/transport_driver" threads "$1" >/dev/null 2>&1
  awk '$NF ~ /^(sendto|sendmsg|recvmsg|epoll_wait|epoll_ctl|futex|poll)$/ { n += $4 } END { print n }' \
    "$work/strace.threads.$1"
}
threadCalls=$(per "$(threadSyscalls 1600)" "$(threadSyscalls 9600)" 8000)
row "socket, 8 client threads on one proxy: system calls per call, both sides: sendto + sendmsg + recvmsg + epoll_wait + epoll_ctl + futex + poll (strace, 1,600 and 9,600 calls)" \
  "$threadCalls" "raw ping-pong: 4" "—" "—"

# The in-process figures, as bench/instructions.sh counts them.
"$here/instructions.sh" "$build" >"$work/instructions"
count() { awk -v label="$1" 'index($0, label) == 1 { for (i = 1; i <= NF; ++i) if ($i ~ /^instructions\//) { print $(i - 1); exit } }' "$work/instructions"; }
inprocHeap() {  # inprocHeap WORKLOAD -> allocations (new and malloc) per call
  "$bin/calls_driver" "$1" 10000 |
    awk '$1 " " $2 == "heap operations:" { printf "%.1f", ($3 + $4) / 10001 }'
}
proxy=$(count "displaySetBrightness through the proxy")
direct=$(count "displaySetBrightness, direct virtual call")
proxyAllocs=$(inprocHeap brightness)
directAllocs=$(inprocHeap brightness-direct)
row "in-process \`displaySetBrightness\` through \`BpDisplay\` (local binder)" \
  "$proxy instructions, $proxyAllocs allocations" "direct virtual call: $direct instructions, $directAllocs allocations" \
  "≤ 600 instructions and 0 allocations" \
  "$(verdict "$(awk -v i="$proxy" -v a="$proxyAllocs" 'BEGIN { print (i <= 600 && a == 0) ? 0 : 1 }')" 0)"
row "a direct virtual call on the service object" "$direct instructions" "—" "≤ 40 instructions" "$(verdict "$direct" 40)"
row "in-process \`DisplayUniversal\` (16-byte text) through \`BpDisplay\`" \
  "$(count "DisplayUniversal (16-byte text), proxy") instructions" \
  "direct: $(count "DisplayUniversal, direct virtual call") instructions" "—" "—"
written=$(count "LightState element, written and read back")
fresh=$(count "LightState element, read into a fresh vector")
info=$(count "DisplayOutInfo (16-byte text), marker+frame")
row "one \`LightState\` element written and read back / into a fresh vector" "$written / $fresh instructions" \
  "—" "≤ 450 / ≤ 700" "$(verdict "$(awk -v a="$written" -v b="$fresh" 'BEGIN { print (a <= 450 && b <= 700) ? 0 : 1 }')" 0)"
row "one \`DisplayOutInfo\` written and read back" "$info instructions" "—" "≤ 400" "$(verdict "$info" 400)"

# Idle sessions: resident memory only (the kernel's socket buffers are not in it), on each path:
# with the mailboxes, the two pages of its region that a call touches are in it as well.
for setting in 0 1; do
  ABINDERHOST_SHARED_MEMORY=$setting "$bin/transport_driver" sessions 1000 >"$work/sessions.$setting" \
    2>"$work/sessions.$setting.log"
done
field() { awk -F': ' -v key="$2" '$1 == key { print $2 }' "$work/sessions.$1"; }
perSession() {
  awk -v a="$(field "$1" "service VmRSS kB at 1 session")" -v b="$(field "$1" "service VmRSS kB at 1000 sessions")" \
    'BEGIN { printf "%.1f", (b - a) / 999 }'
}
socketKib=$(perSession 0)
sharedKib=$(perSession 1)
threads=$(field 1 "client threads at 1000 sessions")
row "an idle session: service resident memory, socket / shared mailboxes; client threads with 1,000 sessions" \
  "$socketKib / $sharedKib KiB; $threads threads" "—" "≤ 8 KiB; a handful of threads (≤ 8)" \
  "$(verdict "$(awk -v k="$socketKib" -v m="$sharedKib" -v t="$threads" 'BEGIN { print (k <= 8 && m <= 8 && t <= 8) ? 0 : 1 }')" 0)"

# Idle clients: the CPU time a service with 100 connected clients spends in 5 s, on each path.
for setting in 0 1; do
  ABINDERHOST_SHARED_MEMORY=$setting "$bin/transport_driver" idle 100 >"$work/idle.$setting" 2>"$work/idle.$setting.log"
done
percent() { awk -F': ' '$1 == "service cpu percent" { print $2 }' "$work/idle.$1"; }
row "CPU time of an idle service with 100 connected clients, socket / shared mailboxes" \
  "$(percent 0) % / $(percent 1) % of one core over 5 s" "—" "< 1 %" \
  "$(verdict "$(awk -v a="$(percent 0)" -v b="$(percent 1)" 'BEGIN { print (a < 1 && b < 1) ? 0 : 1 }')" 0)"
