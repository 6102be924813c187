#!/usr/bin/env bash
# vornix-ocr against Tesseract 5 on rendered A4 pages of known text: 20 English and 20 Chinese
# pages at 200 dpi from the files of make-corpus.sh, both engines on the same two cores.
# Per page = (wall time for all pages − wall time for the first page alone) / (pages − 1).
# CER = edit distance over NFKC text without white space / reference length; WER = edit
# distance over the white-space separated NFKC words / reference words (a line read without its
# spaces counts every word of it wrong, as search would find none of them).
#   bench/ocr_vs_tesseract.sh BIN_DIR CORPUS_DIR [WORK_DIR]
# CORES=LIST picks the two cores (default 0,1; on a shared machine take two idle ones).
# BASE_BIN=DIR adds a second vornix-ocr (an earlier build) to the same run, for A/B figures.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:?usage: ocr_vs_tesseract.sh BIN_DIR CORPUS_DIR [WORK_DIR]}" && pwd)
CORPUS=$(cd "${2:?corpus dir (make-corpus.sh)}" && pwd)
WORK=${3:-$(mktemp -d /tmp/vx-ocr-bench.XXXXXX)}
mkdir -p "$WORK"
IM=/usr/bin/convert
ZH_FONT=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
EN_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
PAGES=${PAGES:-20}
export CORES=${CORES:-0,1}
cd "$WORK"
rm -f times.txt cpu.txt

# Page texts: English from the kernel documentation, Chinese lines from the manual pages.
python3 - "$CORPUS" "$PAGES" <<'PY'
import os, re, sys, textwrap
corpus, pages = sys.argv[1], int(sys.argv[2])
def files(d, exts):
    out = []
    for root, _, fs in os.walk(os.path.join(corpus, d)):
        for f in sorted(fs):
            if f.endswith(exts) or not exts: out.append(os.path.join(root, f))
    return sorted(out)
en_lines = []
for p in files('en', ('.rst', '.txt')):
    for line in open(p, errors='ignore'):
        line = ' '.join(line.split())
        if len(line) > 30 and re.fullmatch(r"[A-Za-z0-9 ,.;:'()\-]+", line): en_lines.append(line)
    if len(en_lines) > pages * 40: break
zh_lines = []
cjk = re.compile(r'[\u4e00-\u9fff]')
for p in files('zh', ()):
    for line in open(p, errors='ignore'):
        if line.startswith('.') or '<' in line or '\\' in line: continue
        line = ''.join(line.split())
        if len(line) >= 12 and len(cjk.findall(line)) >= 0.7 * len(line): zh_lines.append(line[:34])
    if len(zh_lines) > pages * 40: break
def write(lang, lines, per_page, wrap):
    for i in range(pages):
        body = lines[i * per_page:(i + 1) * per_page]
        text = '\n'.join(textwrap.wrap(' '.join(body), wrap)) if wrap else '\n'.join(body)
        open(f'{lang}{i:02d}.txt', 'w').write('\n'.join(text.split('\n')[:36]) + '\n')
write('en', en_lines, 30, 75)
write('zh', zh_lines, 34, 0)
PY
for t in en[0-9][0-9].txt zh[0-9][0-9].txt; do  # the page texts, not the outputs of an earlier run
  p=${t%.txt}.png
  [ -f "$p" ] && continue
  font=$EN_FONT; [[ $t == zh* ]] && font=$ZH_FONT
  "$IM" -size 1654x2339 xc:white -density 200 -units PixelsPerInch -font "$font" -pointsize 11 -fill black \
    -interline-spacing 12 -annotate +140+200 "$(cat "$t")" -type Grayscale "$p"
done

export OMP_THREAD_LIMIT=2
STEAL0=$(python3 "$HERE/host_steal.py" snap)
# Wall seconds of a command; its standard output goes to the file named first. Its CPU seconds
# (user + system) are appended to cpu.txt: on a shared machine they move less than wall time.
wall() {
  local out=$1 s e; shift; s=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o cpu.one "$@" >"$out" 2>/dev/null || true
  e=$(date +%s.%N); awk '{ printf "%s ", $1 + $2 }' cpu.one >> cpu.txt; echo "$e - $s" | bc -l
}
for lang in en zh; do
  ls $lang[0-9][0-9].png > $lang.list
  first=$(head -n 1 $lang.list)
  tl=eng; [ $lang = zh ] && tl=chi_sim
  # One process per engine over the page list (its output is scored), and one over the first page.
  # shellcheck disable=SC2046  # one argument per page
  v_all=$(wall $lang.vornix.out taskset -c "$CORES" "$BIN/vornix-ocr" $(cat $lang.list))
  v_one=$(wall /dev/null taskset -c "$CORES" "$BIN/vornix-ocr" "$first")
  t_all=$(wall /dev/null taskset -c "$CORES" tesseract $lang.list $lang.tess -l $tl)
  t_one=$(wall /dev/null taskset -c "$CORES" tesseract "$first" $lang.tess1 -l $tl)
  b_all=0 b_one=0
  if [ -n "${BASE_BIN:-}" ]; then
    # shellcheck disable=SC2046
    b_all=$(wall $lang.base.out taskset -c "$CORES" "$BASE_BIN/vornix-ocr" $(cat $lang.list))
    b_one=$(wall /dev/null taskset -c "$CORES" "$BASE_BIN/vornix-ocr" "$first")
  fi
  echo "$lang $v_all $v_one $t_all $t_one $b_all $b_one" >> times.txt
  echo >> cpu.txt
  # Where vornix-ocr's time goes, from its timing records (one per page).
  VORNIX_OCR_TIMING=1 taskset -c "$CORES" "$BIN/vornix-ocr" "$first" 2>$lang.timing.txt >/dev/null || true
done

python3 - "$PAGES" <<'PY'
import os, sys, unicodedata
pages = int(sys.argv[1])
def norm(s): return ''.join(unicodedata.normalize('NFKC', s).split())
def words(s): return unicodedata.normalize('NFKC', s).split()
def dist(a, b):
    if len(a) < len(b): a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb))
        prev = cur
    return prev[-1]
times = {l.split()[0]: list(map(float, l.split()[1:])) for l in open('times.txt')}
cpus = [list(map(float, l.split())) for l in open('cpu.txt') if l.strip()]
cpu = {lang: c for lang, c in zip(('en', 'zh'), cpus)}
print(f"{'lang':4} {'engine':10} {'s/page':>8} {'cpu s/page':>10} {'CER %':>7} {'WER %':>7}")
for lang in ('en', 'zh'):
    refs = [norm(open(f'{lang}{i:02d}.txt').read()) for i in range(pages)]
    # vornix-ocr: "# FILE" headers split the pages.
    def vornix_pages(path):
        vo, cur = [], None
        for line in open(path):
            if line.startswith('# '):
                cur = []; vo.append(cur)
            elif cur is not None: cur.append(line)
        return [''.join(p) for p in vo]
    vo = vornix_pages(f'{lang}.vornix.out')
    to = open(f'{lang}.tess.txt').read().split('\f')[:pages]
    raw = [open(f'{lang}{i:02d}.txt').read() for i in range(pages)]
    v_all, v_one, t_all, t_one, b_all, b_one = times[lang]
    cv_all, cv_one, ct_all, ct_one = cpu[lang][:4]
    runs = [('vornix-ocr', vo, (v_all - v_one) / (pages - 1), (cv_all - cv_one) / (pages - 1)),
            ('tesseract', to, (t_all - t_one) / (pages - 1), (ct_all - ct_one) / (pages - 1))]
    if b_all:
        cb_all, cb_one = cpu[lang][4:6]
        runs.append(('base', vornix_pages(f'{lang}.base.out'), (b_all - b_one) / (pages - 1), (cb_all - cb_one) / (pages - 1)))
    for name, outs, per, cper in runs:
        errs = sum(dist(r, norm(outs[i]) if i < len(outs) else '') for i, r in enumerate(refs))
        total = sum(len(r) for r in refs)
        # Chinese is written without spaces: its WER is not a measure of anything.
        wer = '-'
        if lang == 'en':
            werrs = sum(dist(words(r), words(outs[i]) if i < len(outs) else []) for i, r in enumerate(raw))
            wer = f"{100.0 * werrs / sum(len(words(r)) for r in raw):.2f}"
        print(f"{lang:4} {name:10} {per:8.3f} {cper:10.3f} {100.0 * errs / total:7.2f} {wer:>7}")
print(f"load average: {' '.join(open('/proc/loadavg').read().split()[:3])}, cores {os.environ.get('CORES', '0,1')}")
PY
echo "host steal over the timed runs: $(python3 "$HERE/host_steal.py" share "$STEAL0")% of busy CPU time"
