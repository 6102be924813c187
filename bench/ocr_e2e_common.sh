# Shared by the OCR end-to-end scripts (sourced): a scratch root of hard links to BIN's files
# under WORK, with the library folder LIB and a work folder M, and the check helpers.
rm -rf "$WORK" && mkdir -p "$WORK/root" "$WORK/lib" "$WORK/make"
cp -rl "$BIN"/. "$WORK/root/"  # hard links: the binaries are large
rm -rf "$WORK/root/logs" "$WORK/root/vornix.bridge"
# The build's runtime state goes; the dictionaries it made stay (search needs them).
find "$WORK/root/data" -mindepth 1 -maxdepth 1 ! -name dicts -exec rm -rf {} + 2>/dev/null
ROOT="$WORK/root" LIB="$WORK/lib" M="$WORK/make"
fails=0
check() {  # name expected actual
  if [[ "$3" == *"$2"* ]]; then echo "ok    $1"; else echo "FAIL  $1: wanted '$2' in: ${3:0:400}"; fails=$((fails + 1)); fi
}
inv() { "$ROOT/vornix-invoke" --root "$ROOT" "$@" 2>&1; }
sq() { sqlite3 "$ROOT/data/vornix.db" "$1" 2>&1; }
