#!/usr/bin/env bash
# Stands in for pppd in the tests: "fake-pppd.sh call NAME nodetach". The peer file NAME in
# $TRANSMISSOR_PPP_PEERS scripts it with lines "#fake say TEXT", "#fake sleep SECONDS",
# "#fake exit STATUS", "#fake ignore-term" (it and its children shrug off SIGTERM) and "#fake hold"
# (waits, with a child, until it is signalled).
# It notes its arguments and process id in $FAKE_PPPD_STATE/NAME.args and NAME.pid.
set -u
name="${2:-}"
state="${FAKE_PPPD_STATE:-/tmp}"
printf '%s\n' "$@" > "$state/$name.args"
echo $$ > "$state/$name.pid"
if [ "${1:-}" != call ] || [ "${3:-}" != nodetach ]; then
  echo "fake-pppd: unexpected arguments: $*"
  exit 2
fi
peer="${TRANSMISSOR_PPP_PEERS:-/etc/ppp/peers}/$name"
[ -r "$peer" ] || { echo "In file $peer: unrecognized option"; exit 2; }
while IFS= read -r line; do
  case "$line" in
    "#fake say "*) echo "${line#\#fake say }" ;;
    "#fake sleep "*) sleep "${line#\#fake sleep }" ;;
    "#fake exit "*) exit "${line#\#fake exit }" ;;
    "#fake ignore-term") trap '' TERM ;;
    "#fake hold")
      sleep 600 &
      echo $! > "$state/$name.child"
      wait
      exit 5 ;;
  esac
done < "$peer"
exit 0
