# A link of a given rate between two network namespaces of this run, sourced by delivery_tree.sh:
# a veth pair, one end in each namespace, both ends shaped with tbf, so that each direction carries
# at most the rate (the data one way, the acknowledgements the other).
#
#   shaped_link_up MBIT   sets shaped_snd_ns / shaped_rcv_ns (namespace names) and
#                         shaped_snd_addr / shaped_rcv_addr; returns 1 with a message on standard
#                         error when the link cannot be made (needs root, ip and tc from iproute2, and
#                         the kernel's network namespaces, veth and tbf)
#   shaped_link_down      ends what was started in the namespaces and removes them; safe to call
#                         twice and when nothing was set up
shaped_snd_ns=; shaped_rcv_ns=; shaped_snd_addr=; shaped_rcv_addr=

shaped_link_up() {
  local mbit=$1 id=$$ step
  shaped_snd_ns=kvt-snd-$id; shaped_rcv_ns=kvt-rcv-$id
  shaped_snd_addr=10.213.0.1; shaped_rcv_addr=10.213.0.2
  local snd_if=kvs$id rcv_if=kvr$id
  # tbf needs a bucket of at least one tick's worth of bytes at the rate (HZ may be as low as 100),
  # and never below a large segment: 10 ms of the rate, 64 KiB at least.
  local burst=$(( mbit * 1250 > 65536 ? mbit * 1250 : 65536 ))
  local failed=
  shaped_try() { step="$*"; "$@" 2> "${TMPDIR:-/tmp}/shaped-link-$id.err" || { failed=1; return 1; }; }
  if [ "$(id -u)" != 0 ]; then
    echo "the shaped link needs root (network namespaces and tc)" >&2; return 1
  fi
  for tool in ip tc; do
    command -v "$tool" > /dev/null || { echo "the shaped link needs $tool (iproute2; scripts/deps.sh installs it)" >&2; return 1; }
  done
  shaped_try ip netns add "$shaped_snd_ns" &&
    shaped_try ip netns add "$shaped_rcv_ns" &&
    shaped_try ip link add "$snd_if" type veth peer name "$rcv_if" &&
    shaped_try ip link set "$snd_if" netns "$shaped_snd_ns" &&
    shaped_try ip link set "$rcv_if" netns "$shaped_rcv_ns" &&
    shaped_try ip -n "$shaped_snd_ns" addr add "$shaped_snd_addr/30" dev "$snd_if" &&
    shaped_try ip -n "$shaped_rcv_ns" addr add "$shaped_rcv_addr/30" dev "$rcv_if" &&
    shaped_try ip -n "$shaped_snd_ns" link set lo up &&
    shaped_try ip -n "$shaped_rcv_ns" link set lo up &&
    shaped_try ip -n "$shaped_snd_ns" link set "$snd_if" up &&
    shaped_try ip -n "$shaped_rcv_ns" link set "$rcv_if" up &&
    shaped_try ip netns exec "$shaped_snd_ns" tc qdisc add dev "$snd_if" root tbf rate "${mbit}mbit" burst "$burst" latency 50ms &&
    shaped_try ip netns exec "$shaped_rcv_ns" tc qdisc add dev "$rcv_if" root tbf rate "${mbit}mbit" burst "$burst" latency 50ms
  if [ -n "$failed" ]; then
    echo "the shaped link of $mbit Mbit/s could not be set up: '$step' failed: $(cat "${TMPDIR:-/tmp}/shaped-link-$id.err")" >&2
    rm -f "${TMPDIR:-/tmp}/shaped-link-$id.err"
    shaped_link_down
    return 1
  fi
  rm -f "${TMPDIR:-/tmp}/shaped-link-$id.err"
  # The link carries a connection before any row is timed.
  local _ probe=$((20000 + RANDOM % 20000)) listener
  ip netns exec "$shaped_rcv_ns" nc -l "$shaped_rcv_addr" "$probe" > /dev/null 2>&1 &
  listener=$!
  for _ in $(seq 50); do
    if ip netns exec "$shaped_snd_ns" nc -z -w 1 "$shaped_rcv_addr" "$probe" > /dev/null 2>&1; then
      wait "$listener" 2> /dev/null || true
      return 0
    fi
    sleep 0.1
  done
  kill "$listener" 2> /dev/null || true
  echo "the shaped link was made but $shaped_rcv_addr:$probe does not answer from $shaped_snd_ns" >&2
  shaped_link_down
  return 1
}

shaped_link_down() {
  local ns pid
  for ns in $shaped_snd_ns $shaped_rcv_ns; do
    ip netns list 2> /dev/null | grep -qw "^$ns" || continue
    # A namespace lives on while a process is in it: end what this run started there.
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill "$pid" 2> /dev/null || true; done
    ip netns del "$ns" 2> /dev/null || true
  done
  shaped_snd_ns=; shaped_rcv_ns=
}
