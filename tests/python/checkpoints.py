"""Small safetensors checkpoints for the tests, written and read without the
extension so that a fault in it cannot hide in the fixtures."""

import json
import struct

import numpy as np

# Element types with their sizes, and the numpy type that can produce random
# bytes of the right width for each (BF16 has no numpy type: its bytes are
# drawn as uint16, which is every bit pattern a BF16 may hold).
DTYPES = {
    "BOOL": (1, np.bool_),
    "U8": (1, np.uint8),
    "I8": (1, np.int8),
    "I16": (2, np.int16),
    "U16": (2, np.uint16),
    "F16": (2, np.float16),
    "BF16": (2, np.uint16),
    "I32": (4, np.int32),
    "U32": (4, np.uint32),
    "F32": (4, np.float32),
    "F64": (8, np.float64),
    "I64": (8, np.int64),
    "U64": (8, np.uint64),
}

# The element-type text handed to Python: five types by name, the rest unknown.
NAMED_DTYPES = {"U8", "I32", "F32", "F64", "I64"}


def dtype_text(dtype):
    return dtype if dtype in NAMED_DTYPES else "UNKNOWN"


class Tensor(tuple):
    """(dtype, shape, data) with shape a tuple of ints and data bytes."""

    def __new__(cls, dtype, shape, data):
        return super().__new__(cls, (dtype, tuple(shape), bytes(data)))

    dtype = property(lambda self: self[0])
    shape = property(lambda self: self[1])
    data = property(lambda self: self[2])


def element_count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def random_tensor(rng, dtype, shape):
    """Random contents; floats stay finite so that arithmetic on them is tame."""
    size, np_type = DTYPES[dtype]
    count = element_count(shape)
    if dtype == "BOOL":
        values = rng.integers(0, 2, count).astype(np.bool_)
    elif np.issubdtype(np_type, np.floating):
        values = rng.standard_normal(count).astype(np_type)
    elif dtype == "BF16":
        # High halves of finite float32 values.
        f = rng.standard_normal(count).astype(np.float32)
        values = (f.view(np.uint32) >> 16).astype(np.uint16)
    else:
        info = np.iinfo(np_type)
        values = rng.integers(info.min, info.max, count, dtype=np_type, endpoint=True)
    data = values.astype(np_type).tobytes()
    assert len(data) == count * size
    return Tensor(dtype, shape, data)


def nudged(rng, tensor, fraction=1.0):
    """A copy of `tensor` with a fraction of its elements changed slightly
    (every element when fraction is 1): floats by a small relative step,
    integers by one, booleans flipped."""
    size, np_type = DTYPES[tensor.dtype]
    values = np.frombuffer(tensor.data, dtype=np_type).copy()
    count = values.size
    picked = np.arange(count) if fraction >= 1.0 else rng.choice(count, max(1, int(count * fraction)), replace=False)
    if tensor.dtype == "BOOL":
        values[picked] = ~values[picked]
    elif np.issubdtype(np_type, np.floating):
        step = rng.uniform(1e-3, 1e-2, picked.size).astype(np_type)
        values[picked] = values[picked] + step * (np.abs(values[picked]) + np_type(1))
    else:
        with np.errstate(over="ignore"):
            values[picked] = values[picked] + np_type(1)  # wraps at the top: still a change
    return Tensor(tensor.dtype, tensor.shape, values.tobytes())


def checkpoint_bytes(tensors, metadata=None):
    """The bytes of a safetensors file holding `tensors` (name -> Tensor),
    laid out in the dict's order."""
    header = {}
    if metadata is not None:
        header["__metadata__"] = metadata
    offset = 0
    for name, t in tensors.items():
        header[name] = {"dtype": t.dtype, "shape": list(t.shape), "data_offsets": [offset, offset + len(t.data)]}
        offset += len(t.data)
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + b"".join(t.data for t in tensors.values())


def write_checkpoint(path, tensors, metadata=None):
    path.write_bytes(checkpoint_bytes(tensors, metadata))
    return str(path)


def read_checkpoint(path):
    """name -> Tensor of a safetensors file."""
    with open(path, "rb") as f:
        raw = f.read()
    (n,) = struct.unpack_from("<Q", raw)
    header = json.loads(raw[8 : 8 + n])
    header.pop("__metadata__", None)
    base = 8 + n
    return {
        name: Tensor(v["dtype"], v["shape"], raw[base + v["data_offsets"][0] : base + v["data_offsets"][1]])
        for name, v in header.items()
    }


def applied(origin, dest):
    """What applying the patch of (origin, dest) to origin must give: every
    destination tensor, plus the origin tensors the destination lacks."""
    out = dict(origin)
    out.update(dest)
    return out


def as_result_set(tensors):
    """The tensors in the form the apply functions return them, keyed by name."""
    return {name: (dtype_text(t.dtype), list(t.shape), t.data) for name, t in tensors.items()}


def result_set(records):
    """Apply results (a list of (name, dtype_str, shape, bytes)) keyed by name;
    a name appearing twice is a fault."""
    out = {}
    for name, dtype_str, shape, data in records:
        assert name not in out, f"duplicate tensor {name!r}"
        out[name] = (dtype_str, shape, data)
    return out
