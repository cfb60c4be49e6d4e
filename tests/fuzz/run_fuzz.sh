#!/usr/bin/env bash
# run_fuzz.sh TARGET SEED_CORPUS WORK_DIR SECONDS
# Runs one target for a bounded time on a scratch copy of its seed corpus, so
# the committed seeds never change behind the developer's back.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
[[ -d "$seeds" ]] && cp -r "$seeds"/. "$work/corpus/" 2>/dev/null || true
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
