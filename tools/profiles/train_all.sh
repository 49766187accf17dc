#!/bin/sh
# Starts, or resumes, the training of all twenty profiles in the background:
# two worker processes (profiles 0, 2, 4, ... and 1, 3, 5, ...), one thread
# each, at the lowest CPU priority, detached from the calling session.
# Re-running it while the workers are alive does nothing; re-running it after
# they were killed resumes every unfinished profile from its last checkpoint.
#
# The targets are the captures listed in simulations.json (capture.py); the
# workers render any capture missing from the cache with tools/lv2render,
# which is built here first if needed.
#
# Checkpoints, results, captures and logs: ${HALVORN_PROFILE_CACHE:-~/.cache/halvorn-profiles}
# Finished profiles are exported into assets/profiles/ and
# tests/fixtures/profiles/ as they complete.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
CACHE=${HALVORN_PROFILE_CACHE:-$HOME/.cache/halvorn-profiles}
PYTHON=/usr/bin/python3
mkdir -p "$CACHE/logs"
[ -x "$HERE/../lv2render/lv2render" ] || make -s -C "$HERE/../lv2render"

for worker in 0 1; do
    pidfile="$CACHE/logs/worker$worker.pid"
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        if [ -r "/proc/$pid/cmdline" ] && tr "\0" " " < "/proc/$pid/cmdline" 2>/dev/null | grep -q "train.py --worker $worker"; then
            echo "worker $worker already running (pid $pid)"
            continue
        fi
    fi
    # setsid gives the worker a scheduling group of its own, in which plain nice has no
    # effect against other groups; lowering the group's own nice keeps builds responsive.
    OMP_NUM_THREADS=1 setsid nohup sh -c 'echo 19 > /proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' \
        train "$PYTHON" "$HERE/train.py" --worker "$worker" --workers 2 \
        --cache "$CACHE" >> "$CACHE/logs/worker$worker.log" 2>&1 < /dev/null &
    echo $! > "$pidfile"
    echo "worker $worker started (pid $!), log $CACHE/logs/worker$worker.log"
done
