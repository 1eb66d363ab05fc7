#!/usr/bin/env bash
# A documented fuzzing campaign: runs the named targets one after another, each as a single
# libFuzzer process with the flags `./run fuzz` uses, from a copy of its binary (so a rebuild
# during the run changes nothing), and keeps the whole output in build/fuzz/logs/<name>.log
# with the wall time and peak RSS that /usr/bin/time measured. Build first with `./run fuzz 1`.
#   tests/fuzz/campaign.sh RUNS NAME...        (e.g. tests/fuzz/campaign.sh 10000000 json url)
# MAX_LEN (default 65536, as `./run fuzz`) bounds the input size for targets whose every run
# goes through files. MAX_TIME (seconds) ends a target's run early (-max_total_time) when a
# campaign must fit a time slot; the log then shows how many runs it reached. LANE names a
# process of several fuzzing the same target side by side (same corpus directory): its
# binary copy and log get ".LANE" (build/fuzz/logs/<name>.<LANE>.log).
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=$1
shift
mkdir -p build/fuzz/logs build/fuzz/findings build/fuzz/campaign-bin
for name in "$@"; do
  suffix=${LANE:+.$LANE}
  cp "build/fuzz/tests/fuzz_$name" "build/fuzz/campaign-bin/fuzz_$name$suffix"
  mkdir -p "build/fuzz/corpus/$name"
  log="build/fuzz/logs/$name$suffix.log"
  echo "== fuzz_$name: $runs runs, max_len ${MAX_LEN:-65536}, max_time ${MAX_TIME:-none}, started $(date -u +%FT%TZ)" >"$log"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    /usr/bin/time -f "time: wall %e s, peak RSS %M KiB, exit %x" \
    "build/fuzz/campaign-bin/fuzz_$name$suffix" -runs="$runs" -max_len="${MAX_LEN:-65536}" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/findings/$name-" -print_final_stats=1 ${MAX_TIME:+-max_total_time="$MAX_TIME"} \
    "build/fuzz/corpus/$name" "tests/fuzz/corpus/$name" >>"$log" 2>&1
  echo "== finished $(date -u +%FT%TZ)" >>"$log"
done
