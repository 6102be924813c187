#!/usr/bin/python3
# Checks the graph rewriting behind the 8-bit model (ctest ocr_quant_check): the prepared float
# graph (folded convolutions, fused HardSwish, opset 14) computes what the shipped model does, and
# the 8-bit copy comes out byte for byte the same twice. Exit 77 without python3-onnx, the
# runtime library or the model.
#   check.py LIBONNXRUNTIME FLOAT_MODEL RANGES
import atexit
import io
import os
import shutil
import sys
import tempfile

try:
    import numpy as np
    import onnx
except ImportError as e:
    print(f"skip: {e}")
    sys.exit(77)
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ort import Ort  # noqa: E402
import quantize  # noqa: E402

lib, model, ranges = sys.argv[1:4]
for need in (lib, model):
    if not os.path.exists(need):
        print(f"skip: {need} missing")
        sys.exit(77)
fails = 0


def check(name, ok, detail=""):
    global fails
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    fails += 0 if ok else 1


prepared = quantize.prepare(onnx.load(model))
ops = [n.op_type for n in prepared.graph.node]
check("batch norms and scales folded, HardSwish fused",
      'BatchNormalization' not in ops and 'Clip' not in ops and ops.count('HardSwish') == 28, sorted(set(ops)))
tmp = tempfile.mkdtemp(prefix='vx-quant-check.')
# Gone at exit, the failing one's too: every run left its two models (14 MB) behind.
atexit.register(shutil.rmtree, tmp, True)
path = os.path.join(tmp, 'prepared.onnx')
onnx.save(prepared, path)
ort = Ort(lib)
a, b = ort.session(model, 1), ort.session(path, 1)
out = prepared.graph.output[0].name
x = np.random.default_rng(59).random((2, 3, 48, 400), dtype=np.float32) * 2 - 1
ya, yb = ort.run(a, 'x', x, [out])[0], ort.run(b, 'x', x, [out])[0]
check("the prepared graph computes the shipped model's output", ya.shape == yb.shape and np.abs(ya - yb).max() < 1e-4,
      float(np.abs(ya - yb).max()) if ya.shape == yb.shape else (ya.shape, yb.shape))


def made():
    buf = io.BytesIO()
    onnx.save(quantize.build(model, ranges), buf)
    return buf.getvalue()


first, second = made(), made()
check("the 8-bit copy is the same bytes each time", first == second)
q = os.path.join(tmp, 'int8.onnx')
open(q, 'wb').write(first)
yq = ort.run(ort.session(q, 1), 'x', x, [out])[0]
check("the 8-bit copy runs and gives one distribution per step",
      yq.shape == ya.shape and np.allclose(yq.sum(-1), 1, atol=1e-3), yq.shape)
print(f"{fails} failed")
sys.exit(1 if fails else 0)
