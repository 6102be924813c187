#!/usr/bin/env bash
# Takes dict.txt (word, frequency, tag) out of the Debian package python3-jieba: the package is
# downloaded with apt-get and only that one file is extracted. When the download is not
# possible (no network), the file of the installed package serves.
#   jieba-dict.sh OUT_FILE
set -euo pipefail
out=$1
member=./usr/lib/python3/dist-packages/jieba/dict.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$out")"
if (cd "$work" && apt-get download -qq python3-jieba >/dev/null 2>&1); then
  deb=$(ls "$work"/python3-jieba_*.deb | head -n 1)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "$member"
  cp "$work/$member" "$out.tmp"
elif [ -f "/${member#./}" ]; then
  echo "jieba-dict: apt-get download failed; using the installed package's file" >&2
  cp "/${member#./}" "$out.tmp"
else
  echo "jieba-dict: cannot obtain dict.txt of python3-jieba" >&2
  exit 1
fi
mv "$out.tmp" "$out"
