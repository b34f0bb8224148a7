#!/usr/bin/env bash
# Runs every fuzz target for a while, all at once, then reports each one's
# executions per second and coverage. New inputs go to BUILD/fuzz-corpus/,
# anything found to BUILD/fuzz-artifacts/; the seeds in fuzz/corpus/ are
# only read. Fails when any target found something.
#
#   run.sh BUILD_DIR SECONDS
set -uo pipefail

build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

targets=(reply_rules identity exchange telnet)
declare -A options=(
    [reply_rules]="-max_len=4096"
    [identity]="-max_len=65536 -timeout=10"
    [exchange]="-max_len=4096 -timeout=10"
    [telnet]="-max_len=4096"
)

pids=()
stop() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
}
trap 'stop; exit 130' INT TERM

mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
    mkdir -p "$build/fuzz-corpus/$target"
    # shellcheck disable=SC2086
    "$build/fuzz/fuzz_$target" ${options[$target]} -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$target-" \
        "$build/fuzz-corpus/$target" "$here/corpus/$target" >"$build/fuzz-$target.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    log=$build/fuzz-$target.log
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
        cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
        ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
        corpus=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")
        rate=$((runs / (time > 0 ? time : 1)))
        printf 'fuzz_%-12s ok    %9s runs in %4ss  %6s exec/s  cov: %s ft: %s corp: %s\n' \
            "$target" "$runs" "$time" "$rate" "$cov" "$ft" "$corpus"
    else
        status=1
        printf 'fuzz_%-12s FOUND SOMETHING (log: %s, inputs: %s)\n' "$target" "$log" "$build/fuzz-artifacts/"
        tail -n 60 "$log"
    fi
done
exit $status
