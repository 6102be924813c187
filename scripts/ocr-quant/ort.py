# ONNX Runtime's C API through ctypes, for the calibration pass only: the library ships without
# Python bindings here. The API is a table of function pointers; the positions below are fixed
# across releases (the same ones src/ocr/ort/api.h uses, plus the few this script needs).
import ctypes as C
import numpy as np

_P = C.c_void_p
_SLOTS = {
    'GetErrorMessage': (2, C.c_char_p, [_P]),
    'CreateEnv': (3, _P, [C.c_int, C.c_char_p, C.POINTER(_P)]),
    'CreateSession': (7, _P, [_P, C.c_char_p, _P, C.POINTER(_P)]),
    'Run': (9, _P, [_P, _P, C.POINTER(C.c_char_p), C.POINTER(_P), C.c_size_t, C.POINTER(C.c_char_p), C.c_size_t,
                    C.POINTER(_P)]),
    'CreateSessionOptions': (10, _P, [C.POINTER(_P)]),
    'SetOptimizedModelFilePath': (11, _P, [_P, C.c_char_p]),
    'EnableProfiling': (14, _P, [_P, C.c_char_p]),
    'SetSessionGraphOptimizationLevel': (23, _P, [_P, C.c_int]),
    'SetIntraOpNumThreads': (24, _P, [_P, C.c_int]),
    'CreateTensorWithDataAsOrtValue': (49, _P, [_P, _P, C.c_size_t, C.POINTER(C.c_int64), C.c_size_t, C.c_int,
                                                C.POINTER(_P)]),
    'GetTensorMutableData': (51, _P, [_P, C.POINTER(_P)]),
    'GetDimensionsCount': (61, _P, [_P, C.POINTER(C.c_size_t)]),
    'GetDimensions': (62, _P, [_P, C.POINTER(C.c_int64), C.c_size_t]),
    'GetTensorTypeAndShape': (65, _P, [_P, C.POINTER(_P)]),
    'CreateCpuMemoryInfo': (69, _P, [C.c_int, C.c_int, C.POINTER(_P)]),
    'ReleaseStatus': (93, None, [_P]),
    'ReleaseSession': (95, None, [_P]),
    'ReleaseValue': (96, None, [_P]),
    'ReleaseTensorTypeAndShapeInfo': (99, None, [_P]),
}


class Ort:
    def __init__(self, lib_path):
        lib = C.CDLL(lib_path)
        lib.OrtGetApiBase.restype = C.POINTER(_P * 2)
        base = lib.OrtGetApiBase().contents
        get_api = C.CFUNCTYPE(_P, C.c_uint32)(base[0])
        table = C.cast(get_api(16), C.POINTER(_P))
        for name, (slot, res, args) in _SLOTS.items():
            setattr(self, name, C.CFUNCTYPE(res, *args)(table[slot]))
        self.env = self._out(self.CreateEnv, 3, b'calibrate')
        self.mem = self._out(self.CreateCpuMemoryInfo, 1, 0)

    def check(self, status):
        if status:
            msg = self.GetErrorMessage(status).decode()
            self.ReleaseStatus(status)
            raise RuntimeError(msg)

    def _out(self, fn, *args):
        out = _P()
        self.check(fn(*args, C.byref(out)))
        return out

    def session(self, model, threads=1, optimized_path=None, level=99, profile=None):
        opts = self._out(self.CreateSessionOptions)
        if profile:
            self.check(self.EnableProfiling(opts, profile.encode()))
        self.check(self.SetIntraOpNumThreads(opts, threads))
        self.check(self.SetSessionGraphOptimizationLevel(opts, level))
        if optimized_path:
            self.check(self.SetOptimizedModelFilePath(opts, optimized_path.encode()))
        return self._out(self.CreateSession, self.env, model.encode(), opts)

    def run(self, session, input_name, x, output_names):
        x = np.ascontiguousarray(x, dtype=np.float32)
        shape = (C.c_int64 * x.ndim)(*x.shape)
        value = self._out(self.CreateTensorWithDataAsOrtValue, self.mem, x.ctypes.data, x.nbytes, shape, x.ndim, 1)
        names = (C.c_char_p * len(output_names))(*[n.encode() for n in output_names])
        outs = (_P * len(output_names))()
        try:
            self.check(self.Run(session, None, (C.c_char_p * 1)(input_name.encode()), (_P * 1)(value), 1, names,
                                len(output_names), outs))
        finally:
            self.ReleaseValue(value)
        result = []
        for v in outs:
            info = self._out(self.GetTensorTypeAndShape, v)
            n = C.c_size_t()
            self.check(self.GetDimensionsCount(info, C.byref(n)))
            dims = (C.c_int64 * n.value)()
            self.check(self.GetDimensions(info, dims, n.value))
            self.ReleaseTensorTypeAndShapeInfo(info)
            data = self._out(self.GetTensorMutableData, v)
            count = int(np.prod(list(dims))) if n.value else 1
            arr = np.ctypeslib.as_array(C.cast(data, C.POINTER(C.c_float)), shape=(count,)).copy()
            result.append(arr.reshape(list(dims)))
            self.ReleaseValue(v)
        return result
