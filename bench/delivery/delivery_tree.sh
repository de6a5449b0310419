#!/usr/bin/env bash
# Whole deliveries between 127.0.0.1 and 127.0.0.2 with `kvt send` / `kvt receive --fast`,
# measured at the receiving end, against netcat in the same run:
#   - one file of 64 MiB and of 512 MiB: the last byte of the archive stored, then the last file
#     restored, against `nc` to a file;
#   - a tree of real-looking files, end to end (pack + transfer + unpack), against
#     `tar -c | pigz -1 | nc` -> `nc -l | pigz -d | tar -x` and `tar -c | zstd -1 -T0 | nc` ->
#     `nc -l | zstd -d | tar -x`; the legacy delivery with its fixed pauses and less them.
#   - the same tree delivered secure (TLS, one connection, no pauses: `kvt send --secure --expect`),
#     each station with a configuration folder of its own, with the pack's stored share steered by the
#     link (the default) and fixed at none (`--store-share 0`), to show what the steering is worth.
# --shaped MBIT runs the tree rows over a link shaped to MBIT Mbit/s between two network namespaces
# of the run's own (shaped_link.sh; root), the receiving side (kvt receive, the pipelines' nc -l) in
# one and the sending side in the other, instead of between 127.0.0.1 and 127.0.0.2. There the
# receiver is at another address, so a secure delivery is packed on the wire (zstd) as it would be
# to another machine; over loopback it goes as it is.
# The legacy protocol's pauses are measured apart (a delivery of one byte) and subtracted; each side's
# peak RSS comes from /usr/bin/time. Rounds rotate which contender goes first.
#
#   delivery_tree.sh KVT ARCHIVE_BENCH [--mb N] [--rounds N] [--sizes "64 512"] [--tree DIR]
#                    [--trees "usr deps small big"] [--deps-files N] [--small N] [--big-mb N] [--syscalls]
#                    [--shaped MBIT]
# --trees picks the generated trees (default usr): the /usr-like one, the dependency-like one, N
# small files, one large mixed file; --tree DIR delivers a given tree instead; --sizes "" skips
# the single random files; --syscalls also traces the receiving side of one secure delivery of each
# tree (strace -c -f) and prints its system calls per file.
set -euo pipefail
kvt=$(readlink -f "$1"); bench=$(readlink -f "$2"); shift 2
mb=150; rounds=3; sizes="64 512"; tree=; trees=usr; deps_files=33000; small=10000; big_mb=512; syscalls=; shaped=
while [ $# -gt 0 ]; do
  case $1 in
    --mb) mb=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --tree) tree=$(readlink -f "$2"); trees=; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --deps-files) deps_files=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --big-mb) big_mb=$2; shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    --shaped) shaped=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in pigz zstd nc bc ss; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (scripts/deps.sh installs it)" >&2; exit 2; }
done
[ -z "$syscalls" ] || command -v strace > /dev/null || { echo "strace is needed for --syscalls (scripts/deps.sh installs it)" >&2; exit 2; }
[ -z "$shaped" ] || [[ "$shaped" =~ ^[1-9][0-9]{0,4}$ ]] || { echo "--shaped takes a rate in Mbit/s (1-99999): $shaped" >&2; exit 2; }
source "$(dirname "$(readlink -f "$0")")/shaped_link.sh"
work=$(mktemp -d /tmp/kvt-delivery-XXXXXX)
trap 'shaped_link_down; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
port=$((20000 + RANDOM % 20000))
now() { date +%s.%N; }
sub() { echo "$1 - $2" | bc -l; }
fmt() { printf '%.2f' "$1"; }
rss() { tail -n 1 "$1" | awk '{printf "%.1f", $1/1024}'; } # MB from /usr/bin/time's %M (KiB)

# Where a delivery runs: the sending and the receiving address, and what starts a program on each
# side (nothing over loopback; `ip netns exec NS` over the shaped link).
snd_addr=127.0.0.1; rcv_addr=127.0.0.2; in_snd=(); in_rcv=()
over_loopback() { snd_addr=127.0.0.1; rcv_addr=127.0.0.2; in_snd=(); in_rcv=(); }
over_shaped_link() {
  snd_addr=$shaped_snd_addr; rcv_addr=$shaped_rcv_addr
  in_snd=(ip netns exec "$shaped_snd_ns"); in_rcv=(ip netns exec "$shaped_rcv_ns")
}
# Waits until something listens on the receiving side's PORT.
rcv_listening() {
  local _
  for _ in $(seq 100); do [ -n "$("${in_rcv[@]}" ss -ltn "sport = :$1" | tail -n +2)" ] && return 0; sleep 0.02; done
}

# The stations' keys for secure deliveries: made once, each in a configuration folder of its own.
XDG_CONFIG_HOME=$work/scfg "$kvt" id > /dev/null
receiver_key=$(XDG_CONFIG_HOME=$work/rcfg "$kvt" id | awk '/^Hexadecimal:/ {print $2}')

# One kvt delivery (MODE legacy: the plain wire, receive --fast; secure: TLS; secure0: TLS with none
# of the pack stored as it is) of PATH...; sets k_began (the stored archive created: the offer taken),
# k_stored (its last byte stored; both empty when not seen), k_done (receiver finished), k_rrss, k_srss. The stored archive is the file in the
# receiving folder that grows to about the archive's size (the title may differ by a few bytes;
# a restored file of random bytes stays a few KiB short of its archive).
kvt_delivery() {
  local mode=$1 recv=$work/recv expect=$2; shift 2
  local how=(--legacy)
  [ "$mode" = secure ] && how=(--secure --expect "$receiver_key")
  [ "$mode" = secure0 ] && how=(--secure --expect "$receiver_key" --store-share 0)
  rm -rf "$recv"; mkdir -p "$recv"
  XDG_CONFIG_HOME=$work/rcfg "${in_rcv[@]}" /usr/bin/time -f %M -o "$work/rrss" "$kvt" receive --fast -q -p "$port" --listen "$rcv_addr" "$recv" > /dev/null 2> "$work/rerr" &
  local rpid=$!
  for _ in $(seq 100); do "${in_snd[@]}" nc -z "$rcv_addr" "$((port + 1))" 2> /dev/null && break; sleep 0.05; done
  local t0; t0=$(now)
  XDG_CONFIG_HOME=$work/scfg "${in_snd[@]}" /usr/bin/time -f %M -o "$work/srss" "$kvt" send "${how[@]}" -q -p "$port" --listen "$snd_addr" "$rcv_addr" "$@" > /dev/null &
  local spid=$!
  k_stored=; k_began=
  local rc=0 sent=
  # A sender that fails ends the run: the receiver would wait for it forever.
  sender_failed() {
    [ -z "$sent" ] && ! kill -0 "$spid" 2> /dev/null || return 1
    sent=1
    wait "$spid" && return 1
    rc=1; pkill -P "$rpid" 2> /dev/null; kill "$rpid" 2> /dev/null; return 0
  }
  if [ "$expect" -eq 0 ]; then
    # Nothing to watch on the way: no polling takes a core from the delivery.
    local first= status=0
    wait -n -p first "$rpid" "$spid" || status=$?
    if [ "$first" = "$spid" ]; then
      sent=1
      if [ $status -ne 0 ]; then rc=1; pkill -P "$rpid" 2> /dev/null; kill "$rpid" 2> /dev/null; fi
    fi
  else
    while kill -0 "$rpid" 2> /dev/null; do
      sender_failed && break
      if [ -z "$k_began" ] && find "$recv" -maxdepth 1 -type f | grep -q .; then
        k_began=$(fmt "$(sub "$(now)" "$t0")")
      fi
      if [ -z "$k_stored" ] && find "$recv" -maxdepth 1 -type f -size +$((expect - 4097))c 2> /dev/null | grep -q .; then
        k_stored=$(fmt "$(sub "$(now)" "$t0")")
      fi
      sleep 0.005
    done
  fi
  wait "$rpid" || rc=1
  k_done=$(sub "$(now)" "$t0")
  [ -n "$sent" ] || wait "$spid" || rc=1
  [ $rc -eq 0 ] || { cat "$work/rerr" >&2; echo "kvt delivery failed: no figure is printed for it" >&2; exit 1; }
  k_rrss=$(rss "$work/rrss"); k_srss=$(rss "$work/srss")
}

# kvt receive lands a tree below the folder that all sent names share: the first folder of PATH
# that holds more than one entry, or a file.
branch_root() {
  local d=$1
  while [ "$(ls -A "$d" | wc -l)" = 1 ] && [ -d "$d/$(ls -A "$d")" ]; do d="$d/$(ls -A "$d")"; done
  echo "$d"
}

archive_size() { # the size of the archive kvt send will make of PATH...
  "$kvt" pack "$work/probe.kvt" "$@" > /dev/null
  stat -c %s "$work/probe.kvt"; rm -f "$work/probe.kvt"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
head -c 1 /dev/urandom > "$work/one"
kvt_delivery legacy 0 "$work/one" > /dev/null
floor=$k_done
echo "protocol floor (a delivery of 1 byte, its pauses): $(fmt "$floor") s"
kvt_delivery secure 0 "$work/one" > /dev/null
echo "secure delivery of 1 byte (no pauses, under 1 s wanted): $(fmt "$k_done") s"
echo

printf '%-24s %8s %8s %8s %9s %8s %7s %11s\n' run "began s" "stored s" "done s" "receive s" "nc s" "ratio" "rcv/snd MB"
for size in $sizes; do
  head -c $((size * 1024 * 1024)) /dev/urandom > "$work/payload.bin"
  expect=$(archive_size "$work/payload.bin")
  for r in $(seq "$rounds"); do
    kvt_delivery legacy "$expect" "$work/payload.bin"
    # nc to a file, same bytes count, same addresses
    nc -l 127.0.0.2 "$port" > "$work/nc.out" &
    npid=$!
    for _ in $(seq 100); do [ -n "$(ss -ltn "sport = :$port" | tail -n +2)" ] && break; sleep 0.02; done
    t0=$(now)
    head -c "$expect" "$work/payload.bin" | nc -N -s 127.0.0.1 127.0.0.2 "$port"
    wait "$npid"
    ncs=$(sub "$(now)" "$t0")
    if [ -n "$k_stored" ] && [ -n "$k_began" ]; then
      net=$(fmt "$(sub "$k_stored" "$k_began")"); ratio=$(fmt "$(echo "$ncs / ($k_stored - $k_began)" | bc -l)")
    else
      net="n/a"; ratio="n/a" # the stored archive came and went between two looks
    fi
    printf '%-24s %8s %8s %8s %9s %8s %7s %11s\n' "$size MiB file, round $r" "${k_began:-n/a}" "${k_stored:-n/a}" \
      "$(fmt "$k_done")" "$net" "$(fmt "$ncs")" "$ratio" "$k_rrss/$k_srss"
  done
  rm -f "$work/payload.bin" "$work/nc.out"
done
echo "(from the sender's start: began = the receiver created the stored archive (packing and the offer's pauses"
echo " are over), stored = its last byte stored, done = the last file restored and the receiver gone;"
echo " receive = stored - began; ratio = nc to a file / receive, >= 0.8 wanted)"
echo

# Whole deliveries of one tree: kvt send --secure -> kvt receive, the legacy wire with the pace lifted
# (with its fixed pauses, as the user waits, and less them), tar | pigz -1 | nc -> nc -l | pigz -d | tar -x
# and tar | zstd -1 -T0 | nc -> nc -l | zstd -d | tar -x, the first to go rotating from round to round;
# the medians and their ratios, with the load.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { fmt "$(echo "$1 / $2" | bc -l)"; }
# One pipeline delivery of DIR with COMPRESSOR (pigz -1 or zstd -1 -T0) and its inverse; sets pt.
pipe_delivery() {
  local dir=$1 pack=$2 unpack=$3
  rm -rf "$work/pout"; mkdir -p "$work/pout"
  ( "${in_rcv[@]}" nc -l "$rcv_addr" "$port" | $unpack | tar -C "$work/pout" -xf - ) &
  local ppid=$!
  rcv_listening "$port"
  local t0; t0=$(now)
  tar -C "$dir" -cf - . | $pack | "${in_snd[@]}" nc -N -s "$snd_addr" "$rcv_addr" "$port"
  wait "$ppid"
  pt=$(sub "$(now)" "$t0")
  diff -rq "$dir" "$work/pout" > /dev/null || { echo "the pipeline ($pack) delivered something else than $dir" >&2; exit 1; }
}
tree_rows() {
  local label=$1 dir=$2 sts=() fts=() lts=() nts=() pts=() zts=() kts=() order=(pipe zpipe legacy secure secure0)
  echo "$label: $(find "$dir" -type f | wc -l) files, $(du -sb --apparent-size "$dir" | cut -f1) bytes"
  printf '  %-10s %9s %9s %9s %9s %9s %9s %10s %10s %11s %11s %9s\n' run "secure s" "sec-0 s" "legacy s" "-floor" "pigz s" \
    "zstd s" "pigz/sec" "zstd/sec" "zstd/leg" "zstd/leg-fl" "sec-0/sec"
  for r in $(seq "$rounds"); do
    for who in "${order[@]}"; do
      case $who in
        secure|secure0|legacy)
          kvt_delivery "$who" 0 "$dir"
          case $who in secure) st=$k_done ;; secure0) ft=$k_done ;; legacy) lt=$k_done ;; esac
          echo "    $who: receiver $k_rrss MB, sender $k_srss MB; $(find "$work/recv" -type f | wc -l) files restored"
          # Timed figures count only for a delivery that arrived whole.
          diff -rq "$(branch_root "$dir")" "$work/recv" > /dev/null || { echo "kvt ($who) delivered something else than $dir" >&2; exit 1; }
          ;;
        pipe) pipe_delivery "$dir" "pigz -1" "pigz -d"; pgt=$pt ;;
        zpipe) pipe_delivery "$dir" "zstd -q -1 -T0" "zstd -q -d"; zt=$pt ;;
      esac
    done
    order=("${order[@]:1}" "${order[0]}")
    # The legacy send packs while its pauses run, so "less the floor" leaves its pack out; the pack
    # alone, timed here, puts it back for the like-for-like figure.
    t0=$(now)
    "$kvt" pack -q "$work/timed.kvt" "$dir" > /dev/null
    kt=$(sub "$(now)" "$t0")
    rm -f "$work/timed.kvt"
    net=$(sub "$lt" "$floor")
    sts+=("$st"); fts+=("$ft"); lts+=("$lt"); nts+=("$net"); pts+=("$pgt"); zts+=("$zt"); kts+=("$(echo "$net + $kt" | bc -l)")
    printf '  %-10s %9s %9s %9s %9s %9s %9s %10s %10s %11s %11s %9s\n' "round $r" "$(fmt "$st")" "$(fmt "$ft")" "$(fmt "$lt")" \
      "$(fmt "$net")" "$(fmt "$pgt")" "$(fmt "$zt")" "$(ratio "$pgt" "$st")" "$(ratio "$zt" "$st")" "$(ratio "$zt" "$lt")" \
      "$(ratio "$zt" "$net")" "$(ratio "$ft" "$st")"
  done
  local sm fm lm nm pm zm km
  sm=$(median "${sts[@]}"); fm=$(median "${fts[@]}"); lm=$(median "${lts[@]}"); nm=$(median "${nts[@]}"); pm=$(median "${pts[@]}")
  zm=$(median "${zts[@]}"); km=$(median "${kts[@]}")
  printf '  median: secure %s s, secure with none stored %s s, legacy %s s (%s s less the floor), pigz pipeline %s s, zstd pipeline %s s  (load %s)\n' \
    "$(fmt "$sm")" "$(fmt "$fm")" "$(fmt "$lm")" "$(fmt "$nm")" "$(fmt "$pm")" "$(fmt "$zm")" "$(cut -d' ' -f1-3 /proc/loadavg)"
  summary+=("$(printf '%-34s %8s %8s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s %9s  load %s' "$label" "$(fmt "$sm")" "$(fmt "$fm")" \
    "$(fmt "$lm")" "$(fmt "$nm")" "$(fmt "$pm")" "$(fmt "$zm")" "$(ratio "$pm" "$sm")" "$(ratio "$zm" "$sm")" "$(ratio "$zm" "$lm")" \
    "$(ratio "$zm" "$nm")" "$(ratio "$nm" "$sm")" "$(ratio "$km" "$sm")" "$(ratio "$fm" "$sm")" "$(cut -d' ' -f1-3 /proc/loadavg)")")
}

# System calls of the receiving side of one secure delivery of DIR (the receiver, its stage and its
# placement; strace -c -f), per file landed, with the calls it makes most.
receiver_syscalls() {
  local label=$1 dir=$2 recv=$work/recv log=$work/strace.txt
  rm -rf "$recv"; mkdir -p "$recv"
  XDG_CONFIG_HOME=$work/rcfg "${in_rcv[@]}" strace -c -f -o "$log" "$kvt" receive --fast -q -p "$port" --listen "$rcv_addr" "$recv" > /dev/null 2> "$work/rerr" &
  local rpid=$!
  for _ in $(seq 200); do "${in_snd[@]}" nc -z "$rcv_addr" "$((port + 1))" 2> /dev/null && break; sleep 0.05; done
  XDG_CONFIG_HOME=$work/scfg "${in_snd[@]}" "$kvt" send --secure --expect "$receiver_key" -q -p "$port" --listen "$snd_addr" "$rcv_addr" "$dir" > /dev/null \
    || { cat "$work/rerr" >&2; echo "the traced delivery failed" >&2; exit 1; }
  wait "$rpid" || { cat "$work/rerr" >&2; echo "the traced receiver failed" >&2; exit 1; }
  local files calls top
  files=$(find "$recv" -type f | wc -l)
  calls=$(awk '$NF == "total" {print $4}' "$log")
  top=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $4, $NF}' "$log" | sort -rn | head -8 | awk '{printf "%s%s %.2f", (NR > 1 ? ", " : ""), $2, $1 / '"$files"'}')
  printf '%-34s %7s files %9s calls %6s per file [<= 10]  (per file: %s)  load %s\n' "$label" "$files" "$calls" \
    "$(fmt "$(echo "$calls / $files" | bc -l)")" "$top" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

summary=()
traced=()
# Over the shaped link: its own floor (the pauses are the same, the link is not) and what nc carries
# on it, then every tree row there.
where=
if [ -n "$shaped" ]; then
  shaped_link_up "$shaped" || exit 2
  over_shaped_link
  where=" @${shaped} Mbit/s"
  echo "shaped link: $shaped Mbit/s each way (tbf) between the namespaces $shaped_snd_ns ($snd_addr) and $shaped_rcv_ns ($rcv_addr)"
  kvt_delivery legacy 0 "$work/one" > /dev/null
  floor=$k_done
  echo "protocol floor over the shaped link: $(fmt "$floor") s"
  head -c $((32 * 1024 * 1024)) /dev/urandom > "$work/link.bin"
  ( "${in_rcv[@]}" nc -l "$rcv_addr" "$port" > /dev/null ) &
  npid=$!
  rcv_listening "$port"
  t0=$(now)
  "${in_snd[@]}" nc -N -s "$snd_addr" "$rcv_addr" "$port" < "$work/link.bin"
  wait "$npid"
  echo "nc carries 32 MiB of random bytes over it at $(fmt "$(echo "32 * 8 * 1.048576 / ($(now) - $t0)" | bc -l)") Mbit/s"
  rm -f "$work/link.bin"
  echo
fi
rows_of() { # LABEL DIR: the delivery rows, and the receiver's system calls when asked
  tree_rows "$1" "$2"
  [ -z "$syscalls" ] || traced+=("$(receiver_syscalls "$1" "$2")")
}
if [ -n "$tree" ]; then
  rows_of "tree $tree$where" "$tree"
fi
for t in $trees; do
  case $t in
    usr) "$bench" --make-tree "$work/usr" --mb "$mb"; rows_of "usr-like tree$where" "$work/usr"; rm -rf "$work/usr" ;;
    deps) "$bench" --make-deps "$work/deps" --deps-files "$deps_files"; rows_of "dependency-like tree$where" "$work/deps"; rm -rf "$work/deps" ;;
    small) "$bench" --make-small "$work/small" "$small"; rows_of "$small files of 1-8 KiB$where" "$work/small"; rm -rf "$work/small" ;;
    big) "$bench" --make-big "$work/big/mixed.dat" "$big_mb"; rows_of "one $big_mb MiB file of mixed data$where" "$work/big"; rm -rf "$work/big" ;;
    *) echo "unknown tree $t" >&2 ;;
  esac
done
echo
echo "Summary: whole deliveries, medians of $rounds rotating rounds; legacy with its fixed pauses (as the user waits)"
echo "and less them (its protocol floor, $(fmt "$floor") s); ratios = the other's time / kvt's (above 1: kvt is faster)"
[ -z "$shaped" ] || echo "Over the link shaped to $shaped Mbit/s each way between two network namespaces."
echo "sec-0: secure with --store-share 0 (none of the pack stored as it is); secure: the default, --store-share auto"
printf '%-34s %8s %8s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s %9s\n' "tree" "secure" "sec-0" "legacy" "leg-fl" "pigz" "zstd" "pigz/sec" \
  "zstd/sec" "zstd/leg" "zstd/l-fl" "l-fl/sec" "l+pk/sec" "sec-0/sec"
printf '%s\n' "${summary[@]}"
echo "(pigz/sec, zstd/sec >= 1: the secure delivery at least as fast as the pipeline; zstd/leg: the legacy delivery as"
echo " the user waits; zstd/l-fl: less its fixed pauses; l-fl/sec >= 0.87: secure within 15 % of the plain delivery;"
echo " l+pk/sec: the same with the legacy delivery's pack put back (it runs inside the pauses the floor takes away);"
echo " sec-0/sec: what the default stored share gains over none stored, above 1: it pays; over loopback the"
echo " receiver is on this machine and the default stores everything, over the shaped link the link steers it)"
if [ -n "$syscalls" ]; then
  echo
  echo "System calls of the receiving side of one secure delivery (kvt receive, its stage and placement; strace -c -f):"
  printf '%s\n' "${traced[@]}"
fi
