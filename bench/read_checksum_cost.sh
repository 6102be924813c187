#!/usr/bin/env bash
# The checksums' share of indexing, counted in instructions (the same on a loaded machine as on an
# idle one): bench_read_checksum --index-only under callgrind, and the inclusive cost of the CRC
# (the footer's sum as each file is written, the check of each new file when the reader opens it)
# against that of the whole indexing (every thread's; the corpus's loading left out).
# Usage: bench/read_checksum_cost.sh BUILD_DIR CORPUS_DIR [MAX_FILES]
set -euo pipefail
build=${1:?usage: read_checksum_cost.sh BUILD_DIR CORPUS_DIR [MAX_FILES]}
corpus=${2:?usage: read_checksum_cost.sh BUILD_DIR CORPUS_DIR [MAX_FILES]}
files=${3:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$build/bench/bench_read_checksum" "$corpus" "$files" \
  --index-only 2>"$out/valgrind.log"
callgrind_annotate --inclusive=yes --threshold=100 "$out/cg" >"$out/annotate"
# A function's inclusive instruction count. It is listed once per source file its code came from
# (inlined headers), each entry with about the whole inclusive count: the largest is taken.
ir_of() { grep -E "$1" "$out/annotate" | awk '{ gsub(",", "", $1); if ($1 + 0 > m) m = $1 + 0 } END { printf "%d", m }'; }
# The writer's threads index, not the caller: the whole run's count less the corpus's loading.
total=$(grep -E 'PROGRAM TOTALS' "$out/annotate" | awk '{ gsub(",", "", $1); print $1 }')
all=$(( total - $(ir_of 'checksum_bench::load_corpus\(') ))
crc=$(ir_of 'lumbra::Crc32::update\(')
check=$(ir_of 'lumbra::Footer::verify_body\(')
watch=$(ir_of 'lumbra::ManagedDirectory::verify_changed_files\(')
# Merges run on their own threads as the commits come, so each run's amount of merging differs.
awk -v a="$all" -v c="$crc" -v o="$check" -v w="$watch" 'BEGIN {
  printf "| indexing instructions | CRC, all (write + open check) | share | open check alone | share | check of changed files | share |\n";
  printf "|---|---|---|---|---|---|---|\n";
  printf "| %.0f | %.0f | %.2f %% | %.0f | %.2f %% | %.0f | %.4f %% |\n", a, c, 100 * c / a, o, 100 * o / a, w, 100 * w / a }'
