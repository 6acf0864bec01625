#!/usr/bin/env bash
# Removes test namespaces whose creating process is gone (a test that crashed
# before it could clean up). Names are qmt-<pid>-<n>-...
for ns in $(ip netns list 2>/dev/null | awk '/^qmt-/{print $1}'); do
    pid=$(echo "$ns" | cut -d- -f2)
    if ! kill -0 "$pid" 2>/dev/null; then
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    fi
done
exit 0
