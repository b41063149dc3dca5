"""Shared fixtures: small safetensors checkpoints and hand-built patch files.

Patch files are built here byte by byte from the published layout (magic
"TPAT", u64 little-endian header length, header JSON, payloads, index JSON),
independently of the module, so the module's readers are checked against an
outside source of truth.
"""

import json
import struct

import pytest

MAGIC = b"TPAT"
HASH_A = "a" * 64
HASH_B = "b" * 64


def entry(dtype, shape, payload, is_delta=True, compression=None, data_offset=None, shares=None):
    """One index entry: what a reader should report, plus its stored payload.

    `data_offset`, when given, is written into the index instead of the
    payload's real offset (to build broken patches). `shares`, the name of an
    earlier entry, stores nothing and points at that entry's stored range
    instead (to build patches whose entries overlap).
    """
    return {"dtype": dtype, "shape": list(shape), "payload": bytes(payload),
            "is_delta": is_delta, "compression": compression, "data_offset": data_offset,
            "shares": shares}


def build_patch(entries=None, origin_hash=HASH_A, dest_hash=HASH_B, version=1):
    """The bytes of a patch file holding `entries` (name -> entry()).

    With no entries the file is a bare header with metadata_len and
    data_offset 0, as a freshly created patch is.
    """
    entries = entries or {}

    def header_bytes(metadata_len, data_offset):
        return json.dumps({"version": version, "compression": None,
                           "origin_hash": origin_hash, "dest_hash": dest_hash,
                           "metadata_len": metadata_len, "data_offset": data_offset},
                          separators=(",", ":")).encode()

    # The header holds the index's length and offset, and their digit counts
    # move everything after the header: lay out until nothing moves.
    def layout(metadata_len, data_offset):
        head = header_bytes(metadata_len, data_offset)
        offset = 12 + len(head)
        index = {}
        payloads = []
        for name, e in entries.items():
            if e.get("shares") is not None:
                index[name] = dict(index[e["shares"]], dtype=e["dtype"], shape=e["shape"],
                                   is_delta=e["is_delta"], compression=e["compression"])
                continue
            stored_offset = offset if e.get("data_offset") is None else e["data_offset"]
            index[name] = {"dtype": e["dtype"], "shape": e["shape"], "data_offset": stored_offset,
                           "data_len": len(e["payload"]), "is_delta": e["is_delta"],
                           "compression": e["compression"]}
            payloads.append(e["payload"])
            offset += len(e["payload"])
        payloads = b"".join(payloads)
        index_json = json.dumps(index, separators=(",", ":"), ensure_ascii=False).encode() if entries else b""
        return head, payloads, index_json, offset

    metadata_len, data_offset = 0, 0
    for _ in range(4):  # converges once the digit counts stop changing
        head, payloads, index_json, index_offset = layout(metadata_len, data_offset)
        if not entries:
            break
        if (metadata_len, data_offset) == (len(index_json), index_offset):
            break
        metadata_len, data_offset = len(index_json), index_offset
    return MAGIC + struct.pack("<Q", len(head)) + head + payloads + index_json


@pytest.fixture
def patch_file(tmp_path):
    """Writes build_patch(...) to a file and returns its path as str."""
    counter = iter(range(1 << 30))

    def write(entries=None, **kwargs):
        path = tmp_path / f"p{next(counter)}.tpatch"
        path.write_bytes(build_patch(entries, **kwargs))
        return str(path)

    return write


@pytest.fixture
def checkpoint(tmp_path):
    """Writes a safetensors checkpoint from name -> numpy array; returns its path as str."""
    from safetensors.numpy import save_file

    counter = iter(range(1 << 30))

    def write(tensors):
        path = tmp_path / f"c{next(counter)}.safetensors"
        save_file(dict(tensors), str(path))
        return str(path)

    return write


def _load_libzstd():
    import ctypes
    import ctypes.util

    for name in ("libzstd.so.1", ctypes.util.find_library("zstd")):
        if name:
            try:
                lib = ctypes.CDLL(name)
            except OSError:
                continue
            lib.ZSTD_compressBound.restype = ctypes.c_size_t
            lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
            lib.ZSTD_compress.restype = ctypes.c_size_t
            lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                          ctypes.c_size_t, ctypes.c_int]
            lib.ZSTD_isError.restype = ctypes.c_uint
            lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
            return lib
    return None


_LIBZSTD = _load_libzstd()


def zstd_compress(data, level=3):
    """One zstd frame of `data`, through the system's libzstd (the same
    library the extension links)."""
    import ctypes

    if _LIBZSTD is None:
        pytest.skip("libzstd is not loadable")
    data = bytes(data)
    capacity = _LIBZSTD.ZSTD_compressBound(len(data))
    out = ctypes.create_string_buffer(capacity)
    size = _LIBZSTD.ZSTD_compress(out, capacity, data, len(data), level)
    assert not _LIBZSTD.ZSTD_isError(size)
    return out.raw[:size]
