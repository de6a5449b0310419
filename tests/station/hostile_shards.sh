#!/bin/sh
# Runs part PART of the hostile table as SIDE processes side by side; each row has loopback
# addresses of its own, so rows do not meet. Usage: hostile_shards.sh BINARY PART PARTS SIDE
bin=$1; part=$2; parts=$3; side=$4
total=$((parts * side))
dir=$(mktemp -d /tmp/kalvo-hostile-shards-XXXXXX)
pids=""
i=0
while [ "$i" -lt "$side" ]; do
    shard=$((part * side + i))
    GTEST_TOTAL_SHARDS=$total GTEST_SHARD_INDEX=$shard "$bin" --gtest_color=no > "$dir/$shard.log" 2>&1 &
    pids="$pids $!:$shard"
    i=$((i + 1))
done
status=0
for entry in $pids; do
    pid=${entry%%:*}; shard=${entry#*:}
    if ! wait "$pid"; then
        status=1
        echo "==== shard $shard of $total failed:"
        cat "$dir/$shard.log"
    else
        grep -E '^\[ +(OK|SKIPPED|PASSED) +\]' "$dir/$shard.log"
    fi
done
rm -rf "$dir"
exit $status
