#!/usr/bin/env bash
# Whether two main indexes of the same files hold the same terms: every term of each analysed field
# with its document frequency, and the postings (term frequency and positions by path) of every
# STEP-th term. For checking that a change to the analysers left their tokens as they were: index
# the corpus with the old and the new build (bench/fts_index.sh leaves WORK/runtime/data/fts), then
#   bench/fts_index_compare.sh LUMBRA_TOOL FTS_DIR_A FTS_DIR_B [STEP]
# Documents are matched by path, so the two runs may order and segment them differently.
set -euo pipefail
TOOL=${1:?usage: fts_index_compare.sh LUMBRA_TOOL FTS_DIR_A FTS_DIR_B [STEP]}
A=${2:?}; B=${3:?}; STEP=${4:-200}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
differ=0
for field in content content_en; do
  "$TOOL" terms "$A" "$field" 1000000000 > "$tmp/a.terms"
  "$TOOL" terms "$B" "$field" 1000000000 > "$tmp/b.terms"
  if cmp -s "$tmp/a.terms" "$tmp/b.terms"; then
    echo "$field: same $(($(wc -l < "$tmp/a.terms") - 1)) terms and document frequencies"
  else
    echo "$field: terms differ"; diff "$tmp/a.terms" "$tmp/b.terms" | head -n 10; differ=1; continue
  fi
  checked=0
  while IFS=$'\t' read -r term _; do
    # The engine's listing: a seg/doc address, then tf, positions and path.
    "$TOOL" postings "$A" "$field" "$term" | awk 'NR > 1 { $1 = ""; print }' | sort > "$tmp/a.post"
    "$TOOL" postings "$B" "$field" "$term" | awk 'NR > 1 { $1 = ""; print }' | sort > "$tmp/b.post"
    if ! cmp -s "$tmp/a.post" "$tmp/b.post"; then echo "$field: postings of \"$term\" differ"; differ=1; fi
    checked=$((checked + 1))
  done < <(awk -v s="$STEP" 'NR % s == 1 && !/^\([0-9]+ terms\)$/' "$tmp/a.terms")
  echo "$field: postings of $checked terms compared"
done
exit $differ
