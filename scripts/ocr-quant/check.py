#!/usr/bin/python3
# Checks the graph rewriting behind the 8-bit models (ctest ocr_quant_check), for each float
# model and its ranges: the prepared float graph (folded convolutions, fused HardSwish, opset 14)
# computes what the shipped model does, and the 8-bit copy comes out byte for byte the same twice
# and runs. Exit 77 without python3-onnx, the runtime library or a model.
#   check.py LIBONNXRUNTIME FLOAT_MODEL RANGES [FLOAT_MODEL RANGES ...]
import io
import os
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

lib, pairs = sys.argv[1], list(zip(sys.argv[2::2], sys.argv[3::2]))
for need in [lib] + [m for m, _ in pairs]:
    if not os.path.exists(need):
        print(f"skip: {need} missing")
        sys.exit(77)
fails = 0


def check(name, ok, detail=""):
    global fails
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    fails += 0 if ok else 1


ort = Ort(lib)
tmp = tempfile.mkdtemp(prefix='vx-quant-check.')
for model, ranges in pairs:
    tag = os.path.basename(model)
    shipped = onnx.load(model)
    clips = sum(n.op_type == 'Clip' for n in shipped.graph.node)
    prepared = quantize.prepare(onnx.load(model))
    nodes = prepared.graph.node
    producer = {o: n for n in nodes for o in n.output}
    ops = [n.op_type for n in nodes]
    # Every x·clip(x + 3, 0, 6) / 6 became one HardSwish; no batch norm is left behind a convolution.
    bn_after_conv = [n.name for n in nodes if n.op_type == 'BatchNormalization'
                     and getattr(producer.get(n.input[0]), 'op_type', '') == 'Conv']
    check(f"{tag}: batch norms folded, HardSwish fused",
          not bn_after_conv and 'Clip' not in ops and ops.count('HardSwish') == clips > 0,
          (bn_after_conv, ops.count('HardSwish'), clips))
    path = os.path.join(tmp, 'prepared.onnx')
    onnx.save(prepared, path)
    a, b = ort.session(model, 1), ort.session(path, 1)
    out = prepared.graph.output[0].name
    x = np.random.default_rng(59).random((2, 3, 48, 400) if 'rec' in tag else (1, 3, 96, 128), dtype=np.float32)
    x = x * 2 - 1
    ya, yb = ort.run(a, 'x', x, [out])[0], ort.run(b, 'x', x, [out])[0]
    check(f"{tag}: the prepared graph computes the shipped model's output",
          ya.shape == yb.shape and np.abs(ya - yb).max() < 1e-4,
          float(np.abs(ya - yb).max()) if ya.shape == yb.shape else (ya.shape, yb.shape))

    def made():
        buf = io.BytesIO()
        onnx.save(quantize.build(model, ranges), buf)
        return buf.getvalue()

    first, second = made(), made()
    check(f"{tag}: the 8-bit copy is the same bytes each time", first == second)
    q = os.path.join(tmp, 'int8.onnx')
    open(q, 'wb').write(first)
    yq = ort.run(ort.session(q, 1), 'x', x, [out])[0]
    # A recognition step is a distribution over the classes; a detection map is probabilities.
    sane = np.allclose(yq.sum(-1), 1, atol=1e-3) if 'rec' in tag else bool(((yq >= 0) & (yq <= 1)).all())
    check(f"{tag}: the 8-bit copy runs and its output has the float model's shape and kind",
          yq.shape == ya.shape and sane, yq.shape)
print(f"{fails} failed")
sys.exit(1 if fails else 0)
