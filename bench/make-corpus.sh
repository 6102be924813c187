#!/usr/bin/env bash
# make-corpus.sh OUT_DIR [MAX_MB]
# Makes a benchmark corpus of real English and Chinese text files that this project did not write:
#   OUT_DIR/en/  kernel documentation and C sources (Debian package linux-source-6.1), the first
#                MAX_MB (default 200) in path order
#   OUT_DIR/zh/  Chinese manual pages (manpages-zh) and the Chinese Debian reference
#                (debian-reference-zh-cn)
# The packages are fetched with `apt-get download` into OUT_DIR.debs (beside the corpus, so a scan
# of OUT_DIR sees only text) and unpacked there; nothing is installed. Without a package archive
# (offline), the text comes from what this machine already has installed: manual pages, package
# documentation and C headers for en/, the zh_CN and zh_TW manual pages for zh/.
# A part already made (its .done marker) is kept; remove OUT_DIR to start over.
set -euo pipefail

out=${1:?usage: make-corpus.sh OUT_DIR [MAX_MB]}
max_mb=${2:-200}
case $max_mb in '' | *[!0-9]*) echo "make-corpus.sh: MAX_MB must be a whole number" >&2; exit 2 ;; esac
max_bytes=$((max_mb * 1024 * 1024))
mkdir -p "$out/en" "$out/zh" "$out.debs"
out=$(cd "$out" && pwd)
debs="$out.debs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fetch PACKAGE: the package's .deb in $debs (kept between runs); fails when it cannot be had.
fetch() {
  compgen -G "$debs/${1}_*.deb" >/dev/null && return 0
  if [ ! -f "$debs/.updated" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    touch "$debs/.updated"
  fi
  (cd "$debs" && apt-get download -qq "$1" >/dev/null 2>&1)
}

# take_first FROM DEST [FIND TESTS...]: copies the files below FROM that pass the tests into DEST,
# in path order, until MAX_MB is reached.
take_first() {
  local from=$1 dest=$2
  shift 2
  (cd "$from" && find . -type f "$@" -printf '%s\t%P\n' | LC_ALL=C sort -t "$(printf '\t')" -k2 |
    awk -F '\t' -v cap="$max_bytes" '{ total += $1; if (total > cap) exit; print $2 }' |
    tar -cf - --no-recursion -T - | tar -xf - -C "$dest")
}

# inflate DIR: every .gz below DIR unpacked in place (manual pages are shipped compressed).
inflate() { find "$1" -type f -name '*.gz' -exec gunzip -f {} + 2>/dev/null || true; }

make_en() {
  if fetch linux-source-6.1; then
    dpkg-deb -x "$(compgen -G "$debs/linux-source-6.1_*.deb" | head -n 1)" "$work/en-deb"
    local tarball src
    tarball=$(find "$work/en-deb" -name 'linux-source-*.tar.*' | head -n 1)
    tar -xf "$tarball" -C "$work" --wildcards '*/Documentation/*' '*/kernel/*' '*/fs/*' '*/mm/*' '*/net/core/*' \
      2>/dev/null || true
    src=$(find "$work" -maxdepth 1 -type d -name 'linux-source-*' | head -n 1)
    take_first "$src" "$out/en" \( -name '*.rst' -o -name '*.txt' -o -name '*.c' -o -name '*.h' \)
  else
    echo "make-corpus.sh: linux-source-6.1 not available; English text from installed files" >&2
    mkdir -p "$work/en-local/man" "$work/en-local/doc" "$work/en-local/include"
    cp -r /usr/share/man/man[1-8] "$work/en-local/man/" 2>/dev/null || true
    (cd /usr/share/doc && find . -type f \( -name '*.txt' -o -name 'README*' -o -name '*.md' -o -name 'changelog*' \) \
      -printf '%P\n' | tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - -C "$work/en-local/doc") || true
    (cd /usr/include && find . -type f -name '*.h' -printf '%P\n' | tar -cf - --no-recursion -T - 2>/dev/null |
      tar -xf - -C "$work/en-local/include") || true
    inflate "$work/en-local"
    take_first "$work/en-local" "$out/en" -size +0
  fi
}

make_zh() {
  local src="$work/zh-src"
  mkdir -p "$src"
  if fetch manpages-zh && fetch debian-reference-zh-cn; then
    for d in "$debs"/manpages-zh_*.deb "$debs"/debian-reference-zh-cn_*.deb; do dpkg-deb -x "$d" "$src"; done
  else
    echo "make-corpus.sh: Chinese packages not available; Chinese text from installed manual pages" >&2
    for l in zh_CN zh_TW; do [ -d "/usr/share/man/$l" ] && cp -r "/usr/share/man/$l" "$src/"; done
  fi
  inflate "$src"
  # One flat folder, as a person's download folder would hold them; equal names get numbered.
  find "$src" -type f \( -path '*/man/*' -o -path '*/zh_*/*' -o -name '*.html' -o -name '*.txt' \) -size +0 \
    -exec cp --backup=numbered -t "$out/zh" {} +
}

[ -f "$out/en/.done" ] || { make_en && touch "$out/en/.done"; }
[ -f "$out/zh/.done" ] || { make_zh && touch "$out/zh/.done"; }

count() { find "$1" -type f ! -name .done | wc -l; }
echo "corpus: $(count "$out/en") English files ($(du -sm "$out/en" | cut -f1) MB)," \
  "$(count "$out/zh") Chinese files ($(du -sm "$out/zh" | cut -f1) MB) in $out"
