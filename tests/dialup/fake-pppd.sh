#!/usr/bin/env bash
# Stands in for pppd in the tests: "fake-pppd.sh call NAME nodetach". The peer file NAME in
# $TRANSMISSOR_PPP_PEERS scripts it with lines "#fake say TEXT", "#fake sleep SECONDS",
# "#fake exit STATUS", "#fake ignore-term" (it and its children shrug off SIGTERM), "#fake hold"
# (waits, with a child, until it is signalled) and "#fake wait-for FILE" (waits until FILE exists in
# $FAKE_PPPD_STATE).
# It notes its arguments and process id in $FAKE_PPPD_STATE/NAME.args and NAME.pid (the held child's
# in NAME.child), and adds those of every run to NAME.pids (NAME.children).
set -u
name="${2:-}"
state="${FAKE_PPPD_STATE:-/tmp}"
printf '%s\n' "$@" > "$state/$name.args"
echo $$ > "$state/$name.pid"
echo $$ >> "$state/$name.pids"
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
    "#fake wait-for "*)
      until [ -e "$state/${line#\#fake wait-for }" ]; do sleep 0.05; done ;;
    "#fake hold")
      sleep 600 &
      echo $! > "$state/$name.child"
      echo $! >> "$state/$name.children"
      wait
      exit 5 ;;
  esac
done < "$peer"
exit 0
