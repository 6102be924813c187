#!/usr/bin/python3
# The calibration pass behind ranges.txt: renders text lines (English and Chinese, several fonts
# and sizes, some turned 180° as the reverse pass sees them), feeds them to the float model the
# way the engine does (height 48, width ceil(48 w / h), at least 320 wide, zero padding) and
# records each quantised activation's range. Run by hand when the model or the set of quantised
# tensors changes; the build reads only the ranges it writes.
#   calibrate.py LIBONNXRUNTIME FLOAT_MODEL CORPUS_DIR OUT_RANGES
# CORPUS_DIR is a make-corpus.sh corpus; its files are taken from the end of each language's
# list, so the pages bench/ocr_vs_tesseract.sh renders from its start are not among them.
import math
import os
import random
import re
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from PIL import Image

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ort import Ort  # noqa: E402
from quantize import prepare, quantised_tensors  # noqa: E402

FONTS = {
    'en': ['/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', '/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf',
           '/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf', '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf'],
    'zh': ['/usr/share/fonts/truetype/wqy/wqy-microhei.ttc'],
}
LINES_PER_LANG = 160
# A percentile rather than the extreme value: a few outliers would otherwise spread the 256
# levels over a range nearly nothing uses.
PERCENTILE = 99.99


def corpus_lines(corpus, lang):
    files = sorted(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(corpus, lang)) for f in fs)
    out = []
    cjk = re.compile(r'[\u4e00-\u9fff]')
    for p in reversed(files):
        for line in open(p, errors='ignore'):
            if lang == 'en':
                line = ' '.join(line.split())
                if len(line) > 20 and re.fullmatch(r"[A-Za-z0-9 ,.;:'()\-/_=\"]+", line):
                    out.append(line[:90])
            else:
                if line.startswith('.') or '<' in line or '\\' in line:
                    continue
                line = ''.join(line.split())
                if len(line) >= 8 and len(cjk.findall(line)) >= 0.6 * len(line):
                    out.append(line[:40])
        if len(out) >= LINES_PER_LANG * 4:
            break
    return out


def render(text, font, size, path):
    # A line as the detector crops it: the text with a few pixels of white around it.
    subprocess.run(['convert', '-density', '200', '-font', font, '-pointsize', str(size), '-background', 'white',
                    '-fill', 'black', f'label:{text}', '-trim', '-bordercolor', 'white', '-border', '6',
                    '-type', 'TrueColor', path], check=True)
    return Image.open(path).convert('RGB')


def tensor(img):
    w = max(1, math.ceil(img.width * 48 / img.height))
    width = max(320, w)
    arr = np.asarray(img.resize((w, 48), Image.BILINEAR), dtype=np.float32)[:, :, ::-1] / 127.5 - 1.0
    t = np.zeros((1, 3, 48, width), np.float32)
    t[0, :, :, :w] = arr.transpose(2, 0, 1)
    return t


def main():
    lib, model_path, corpus, out = sys.argv[1:5]
    rnd = random.Random(59)
    model = prepare(onnx.load(model_path))
    names = quantised_tensors(model.graph)
    have = {o.name for o in model.graph.output}
    for n in names:
        if n not in have:
            model.graph.output.append(onnx.helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, None))
    tmp = tempfile.mkdtemp(prefix='vx-calib.')
    path = os.path.join(tmp, 'm.onnx')
    onnx.save(model, path)
    ort = Ort(lib)
    sess = ort.session(path, threads=2)
    # Per tensor only the extremes of each run are kept: the top and bottom thousandth of its
    # values holds the percentile unless one run alone has ten times its share of outliers.
    high = {n: [] for n in names}
    low = {n: [] for n in names}
    total = {n: 0 for n in names}
    count = 0
    for lang in ('en', 'zh'):
        lines = corpus_lines(corpus, lang)
        rnd.shuffle(lines)
        for i, text in enumerate(lines[:LINES_PER_LANG]):
            img = render(text, rnd.choice(FONTS[lang]), rnd.choice([8, 9, 10, 11, 12, 14, 18]), os.path.join(tmp, 'l.png'))
            if rnd.random() < 0.15:
                img = img.rotate(180)
            outs = ort.run(sess, 'x', tensor(img), names)
            for n, v in zip(names, outs):
                v = v.reshape(-1)
                k = max(1, math.ceil(v.size * 0.001))
                high[n].append(np.partition(v, v.size - k)[v.size - k:].copy())
                low[n].append(np.partition(v, k - 1)[:k].copy())
                total[n] += v.size
            count += 1
    with open(out, 'w') as f:
        f.write(f'# activation ranges of the recognition model: {count} rendered lines, '
                f'{PERCENTILE} percentile (scripts/ocr-quant/calibrate.py)\n')
        for n in names:
            rank = int(total[n] * (100 - PERCENTILE) / 100)
            hs = np.sort(np.concatenate(high[n]))[::-1]
            ls = np.sort(np.concatenate(low[n]))
            hi = float(hs[min(rank, len(hs) - 1)])
            lo = float(ls[min(rank, len(ls) - 1)])
            f.write(f'{n} {lo:.6g} {hi:.6g}\n')


if __name__ == '__main__':
    main()
