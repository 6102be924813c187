#!/usr/bin/python3
# Writes an 8-bit copy of the text recognition model: convolutions and the matrix products with
# constant weights get int8 weights (one scale per output channel) and uint8 activations, as
# QuantizeLinear/DequantizeLinear pairs that ONNX Runtime fuses into integer kernels when it
# loads the model. The activation ranges come from ranges.txt, made once by calibrate.py; this
# step needs only python3-onnx and numpy and gives the same bytes on every machine, so the
# file's digest can be pinned.
#   quantize.py FLOAT_MODEL RANGES OUT
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

OPSET = 14


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _const(graph, name, array):
    graph.initializer.append(numpy_helper.from_array(np.asarray(array), name))
    return name


def prepare(model):
    """The float graph both calibration and quantisation work on: constants as initializers,
    opset 14 (per-channel DequantizeLinear, HardSwish), each convolution's batch norm and
    per-channel scale and shift folded into its weights, so the ranges measured are those of the
    tensors that are quantised, and x·clip(x + 3, 0, 6) / 6 as one HardSwish (four passes over
    the activations become one)."""
    g = model.graph
    nodes = []
    for n in g.node:
        if n.op_type == 'Constant':
            g.initializer.append(numpy_helper.from_array(numpy_helper.to_array(n.attribute[0].t), n.output[0]))
        else:
            nodes.append(n)
    # Opset 9 to 13: the three operators of this graph whose attributes became inputs.
    out = []
    for n in nodes:
        a = _attrs(n)
        if n.op_type == 'Clip':
            lo = _const(g, n.name + '.min', np.float32(a['min']))
            hi = _const(g, n.name + '.max', np.float32(a['max']))
            out.append(helper.make_node('Clip', [n.input[0], lo, hi], list(n.output), name=n.name))
        elif n.op_type == 'Slice':
            ins = [n.input[0]] + [_const(g, f'{n.name}.{k}', np.array(a[k], np.int64)) for k in ('starts', 'ends', 'axes')]
            out.append(helper.make_node('Slice', ins, list(n.output), name=n.name))
        elif n.op_type == 'Squeeze':
            axes = _const(g, n.name + '.axes', np.array(a['axes'], np.int64))
            out.append(helper.make_node('Squeeze', [n.input[0], axes], list(n.output), name=n.name))
        else:
            out.append(n)
    del model.opset_import[:]
    model.opset_import.append(helper.make_opsetid('', OPSET))
    del g.node[:]
    g.node.extend(out)
    _fold_convolutions(g)
    _fuse_hard_swish(g)
    _drop_unused(g)
    return model


def _scalar(inits, name):
    if name not in inits:
        return None
    v = numpy_helper.to_array(inits[name])
    return float(v.reshape(-1)[0]) if v.size == 1 else None


def _consumers(g):
    c = {}
    for n in g.node:
        for x in n.input:
            c.setdefault(x, []).append(n)
    return c


def _fuse_hard_swish(g):
    inits = {i.name: i for i in g.initializer}
    cons = _consumers(g)
    removed = set()
    for add in list(g.node):
        if add.op_type != 'Add' or _scalar(inits, add.input[1]) != 3.0:
            continue
        x = add.input[0]
        clip = cons.get(add.output[0], [None])[0]
        if clip is None or clip.op_type != 'Clip' or len(cons[add.output[0]]) != 1:
            continue
        if _scalar(inits, clip.input[1]) != 0.0 or _scalar(inits, clip.input[2]) != 6.0:
            continue
        mul = cons.get(clip.output[0], [None])[0]
        if mul is None or mul.op_type != 'Mul' or len(cons[clip.output[0]]) != 1 or x not in mul.input:
            continue
        div = cons.get(mul.output[0], [None])[0]
        if div is None or div.op_type != 'Div' or len(cons[mul.output[0]]) != 1 or _scalar(inits, div.input[1]) != 6.0:
            continue
        removed |= {id(add), id(clip), id(mul)}
        div.op_type = 'HardSwish'
        del div.input[:]
        div.input.append(x)
    kept = [n for n in g.node if id(n) not in removed]
    del g.node[:]
    g.node.extend(kept)


def _fold_convolutions(g):
    inits = {i.name: i for i in g.initializer}
    consumers = {}
    for n in g.node:
        for x in n.input:
            consumers.setdefault(x, []).append(n)
    graph_outputs = {o.name for o in g.output}
    removed = set()

    def value(name):
        return numpy_helper.to_array(inits[name]).astype(np.float32) if name in inits else None

    def sole_consumer(name):
        c = consumers.get(name, [])
        return c[0] if len(c) == 1 and name not in graph_outputs else None

    for conv in list(g.node):
        if conv.op_type != 'Conv' or conv.input[1] not in inits:
            continue
        w = value(conv.input[1])
        b = value(conv.input[2]) if len(conv.input) > 2 else np.zeros(w.shape[0], np.float32)
        out_name = conv.output[0]
        channels = w.shape[0]
        while True:
            nxt = sole_consumer(out_name)
            if nxt is None or id(nxt) in removed:
                break
            if nxt.op_type == 'BatchNormalization':
                gamma, beta, mean, var = (value(x) for x in nxt.input[1:5])
                k = gamma / np.sqrt(var + np.float32(_attrs(nxt).get('epsilon', 1e-5)))
                w, b = w * k.reshape(-1, 1, 1, 1), (b - mean) * k + beta
            elif nxt.op_type in ('Mul', 'Add'):
                other = nxt.input[0] if nxt.input[1] == out_name else nxt.input[1]
                c = value(other)
                if c is None or c.size not in (1, channels) or (c.size == channels and c.shape[-1] != 1 and c.ndim > 1):
                    break
                c = np.broadcast_to(c.reshape(-1), (channels,)).astype(np.float32)
                if nxt.op_type == 'Mul':
                    w, b = w * c.reshape(-1, 1, 1, 1), b * c
                else:
                    b = b + c
            else:
                break
            removed.add(id(nxt))
            out_name = nxt.output[0]
        if out_name == conv.output[0]:
            continue
        wn, bn = conv.name + '.w_folded', conv.name + '.b_folded'
        _const(g, wn, w.astype(np.float32))
        _const(g, bn, b.astype(np.float32))
        inits[wn], inits[bn] = g.initializer[-2], g.initializer[-1]
        x = conv.input[0]
        del conv.input[:]
        conv.input.extend([x, wn, bn])
        conv.output[0] = out_name
    kept = [n for n in g.node if id(n) not in removed]
    del g.node[:]
    g.node.extend(kept)


def _drop_unused(g):
    used = {x for n in g.node for x in n.input} | {o.name for o in g.output}
    kept = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(kept)


def quantised_tensors(g, skip=()):
    """The activations to quantise: inputs and outputs of convolutions, and the inputs of
    matrix products with a constant weight, but for the nodes named in `skip`."""
    inits = {i.name for i in g.initializer}
    names = []
    for n in g.node:
        if n.name in skip:
            continue
        if n.op_type == 'Conv' and n.input[1] in inits:
            names += [n.input[0], n.output[0]]
        elif n.op_type == 'MatMul' and n.input[1] in inits:
            names += [n.input[0]]
    return list(dict.fromkeys(names))


def read_ranges(path):
    ranges = {}
    for line in open(path):
        if line.strip() and not line.startswith('#'):
            name, lo, hi = line.split()
            ranges[name] = (float(lo), float(hi))
    return ranges


def _activation_params(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = np.float32((hi - lo) / 255.0) if hi > lo else np.float32(1.0)
    zp = np.uint8(np.clip(np.round(-lo / scale), 0, 255))
    return scale, zp


def float_nodes(g):
    """The convolutions that read the picture itself stay in float: at 8 bits the first layer
    lost more accuracy (English lines read 0.86 % wrong against 2.84 %) than its time is worth."""
    inputs = {i.name for i in g.input}
    return {n.name for n in g.node if n.op_type == 'Conv' and n.input[0] in inputs}


def quantise(model, ranges, skip=()):
    weight_max = 127
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    acts = {}
    new_nodes = []
    cons = _consumers(g)
    producer = {o: n for n in g.node for o in n.output}
    dropped = set()
    for name in quantised_tensors(g, skip):
        if name not in ranges:
            continue
        scale, zp = _activation_params(*ranges[name])
        s = _const(g, name + '.scale', scale)
        z = _const(g, name + '.zero', zp)
        # y·a + b with scalars, read only by the next convolution: the quantizer takes y with
        # its scale divided by a and its zero point moved by b (within half a level), and the
        # two passes over the activations go.
        q_in, qs, qz = name, s, z
        add = producer.get(name)
        add = add if add is not None and add.op_type == 'Add' else None
        mul = producer.get(add.input[0]) if add is not None else None
        mul = mul if mul is not None and mul.op_type == 'Mul' else None
        a = _scalar(inits, mul.input[0]) if mul is not None else None
        b = _scalar(inits, add.input[1]) if add is not None else None
        if (a is not None and a > 0 and b is not None and mul.input[1] not in inits
                and len(cons.get(name, [])) == 1 and len(cons.get(mul.output[0], [])) == 1):
            q_in = mul.input[1]
            qs = _const(g, name + '.qscale', np.float32(scale / np.float32(a)))
            qz = _const(g, name + '.qzero', np.uint8(np.clip(int(zp) + round(b / float(scale)), 0, 255)))
            dropped |= {id(add), id(mul)}
        new_nodes.append(helper.make_node('QuantizeLinear', [q_in, qs, qz], [name + '.q'], name=name + '.Q'))
        new_nodes.append(helper.make_node('DequantizeLinear', [name + '.q', s, z], [name + '.dq'], name=name + '.DQ'))
        acts[name] = (name + '.dq', scale)
    out_nodes = []
    quantizer_of = {q.input[0]: q for q in new_nodes if q.op_type == 'QuantizeLinear'}
    for n in g.node:
        if id(n) in dropped:
            continue
        for i, x in enumerate(n.input):
            if x in acts:
                n.input[i] = acts[x][0]
        if (n.op_type in ('Conv', 'MatMul') and n.name not in skip and n.input[1] in inits
                and n.input[0].endswith('.dq')):
            x_scale = acts[n.input[0][:-3]][1]
            w = numpy_helper.to_array(inits[n.input[1]]).astype(np.float32)
            wname = n.input[1]
            if n.op_type == 'Conv':
                axis = 0
                amax = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
            else:
                axis = 1
                amax = np.abs(w).max(axis=0)
            ws = (np.maximum(amax, 1e-8) / weight_max).astype(np.float32)
            has_bias = n.op_type == 'Conv' and len(n.input) > 2 and n.input[2] in inits
            if has_bias:
                # The bias is int32 at scale x_scale·w_scale: a channel of near-zero weights gets
                # a scale large enough for its bias to fit.
                b = numpy_helper.to_array(inits[n.input[2]]).astype(np.float32)
                ws = np.maximum(ws, np.abs(b) / np.float32(x_scale * 2.0 ** 30)).astype(np.float32)
            shape = [-1] + [1] * (w.ndim - 1) if axis == 0 else [1, -1]
            wq = np.clip(np.round(w / ws.reshape(shape)), -weight_max, weight_max).astype(np.int8)
            qn = n.name + '.wq'
            _const(g, qn, wq)
            _const(g, qn + '.scale', ws)
            _const(g, qn + '.zero', np.zeros(ws.shape, np.int8))
            out_nodes.append(helper.make_node('DequantizeLinear', [qn, qn + '.scale', qn + '.zero'], [qn + '.dq'],
                                              name=qn + '.DQ', axis=axis))
            n.input[1] = qn + '.dq'
            if has_bias:
                bs = (x_scale * ws).astype(np.float32)
                bq = np.round(b / bs).astype(np.int32)
                bn = n.name + '.bq'
                _const(g, bn, bq)
                _const(g, bn + '.scale', bs)
                _const(g, bn + '.zero', np.zeros(bs.shape, np.int32))
                out_nodes.append(helper.make_node('DequantizeLinear', [bn, bn + '.scale', bn + '.zero'], [bn + '.dq'],
                                                  name=bn + '.DQ', axis=0))
                n.input[2] = bn + '.dq'
        out_nodes.append(n)
        # A quantised tensor's pair goes right after the node that makes it.
        for o in n.output:
            if o in quantizer_of:
                q = quantizer_of[o]
                out_nodes += [q] + [d for d in new_nodes if d.op_type == 'DequantizeLinear' and d.input[0] == q.output[0]]
    # Pairs of graph inputs first.
    first = [q for q in new_nodes if q.input[0] in {i.name for i in g.input} or
             (q.op_type == 'DequantizeLinear' and q.input[0][:-2] in {i.name for i in g.input})]
    del g.node[:]
    g.node.extend(first + out_nodes)
    _drop_unused(g)
    return model


def build(src, ranges_path):
    model = prepare(onnx.load(src))
    model = quantise(model, read_ranges(ranges_path), float_nodes(model.graph))
    onnx.checker.check_model(model)
    model.producer_name = 'vornix-ocr-quantize'
    return model


def main():
    src, ranges_path, dst = sys.argv[1:4]
    onnx.save(build(src, ranges_path), dst)


if __name__ == '__main__':
    main()
