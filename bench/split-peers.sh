#!/bin/bash
# split-peers.sh DIR [K]: a copy of the peers' benchmark scripts in DIR whose SMTP load runs
# K smtp-source processes (default 4), each with 1/K of the sessions and messages. One
# smtp-source process uses a whole core near 3,000 messages a second on this machine, so it
# caps any server it loads there; split, the same 20 sessions are no longer the tool's limit.
# Use the copy for both servers:
#   DIR/ns-run.sh DIR/postfix/postfix-bench.sh 20 10000 4096 local
#   PEER_BENCH=DIR DIR/ns-run.sh /usr/bin/python3 bench/quillon_bench.py build-bench smtp 20 10000 4096
set -euo pipefail
dir=${1:?usage: split-peers.sh DIR [K]}
k=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
peers=${PEER_BENCH:-$here/../../shared/bench}
# Only an earlier copy is replaced: DIR is removed first.
if [ -e "$dir" ] && [ ! -e "$dir/ns-run.sh" ]; then
  echo "split-peers.sh: $dir exists and is no copy of the peers' scripts" >&2; exit 1
fi
rm -rf "$dir"
cp -a "$peers" "$dir"
line='timeout 1200 smtp-source -s "$s" -m "$m" -l "$l" -f a@client.test -t u1@bench.test "$hp"'
grep -qxF "$line" "$dir/smtp-load.sh" || { echo "split-peers.sh: smtp-load.sh has changed" >&2; exit 1; }
python3 - "$dir/smtp-load.sh" "$line" "$k" <<'PY'
import sys
path, line, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
one = line.replace('-s "$s" -m "$m"', f'-s $((s / {k})) -m $((m / {k}))')
assert one != line
split = f'''if [ $((s % {k})) -ne 0 ] || [ $((m % {k})) -ne 0 ]; then
  echo "smtp-load.sh: sessions and messages must divide by {k}" >&2; exit 2
fi
pids=()
for j in $(seq {k}); do
  {one} &
  pids+=($!)
done
for p in "${{pids[@]}}"; do wait "$p"; done'''
text = open(path).read()
open(path, "w").write(text.replace(line, split, 1))
PY
echo "$dir: smtp-source split $k ways"
