import json
import os
import subprocess
import sys

import pytest

import weftpatch
from checkpoints import write_checkpoint
from conftest import build_patch, entry, zstd_compress

# The element-type texts handed to Python.
DTYPE_STR = {
    "BOOL": "UNKNOWN", "U8": "U8", "I8": "UNKNOWN", "I16": "UNKNOWN", "U16": "UNKNOWN",
    "F16": "UNKNOWN", "BF16": "UNKNOWN", "I32": "I32", "U32": "UNKNOWN", "F32": "F32",
    "F64": "F64", "I64": "I64", "U64": "UNKNOWN",
}


def read_everything(path, data):
    """Every way of reading every entry, as {name: (dtype_str, shape, data, is_delta)}."""
    views = {
        "read_all_patches": {t[0]: t[1:] for t in weftpatch.read_all_patches(path)},
        "read_all_patches_bytes": {t[0]: t[1:] for t in weftpatch.read_all_patches_bytes(data)},
        "read_patch": {name: weftpatch.read_patch(path, name) for name in weftpatch.available_patches(path)},
    }
    return views


def test_dtype_str_table(tmp_path):
    entries = {f"t_{dtype}": entry(dtype, [1], b"\x00" * 8) for dtype in DTYPE_STR}
    path = tmp_path / "all.tpatch"
    path.write_bytes(build_patch(entries))
    for view in read_everything(str(path), path.read_bytes()).values():
        assert {name: value[0] for name, value in view.items()} == {
            f"t_{dtype}": text for dtype, text in DTYPE_STR.items()}


ENTRIES = {
    "plain": entry("F32", [2, 3], bytes(range(24)), compression=None),
    "residual": entry("F32", [4], b"\x01\x02\x03\x04" * 4, compression="residual"),
    "sparse": entry("F64", [8], b"sparse-records", compression="sparse"),
    "quant": entry("F32", [5], b"q" * 9, compression="quant_res8"),
    "not delta": entry("U8", [3], b"abc", is_delta=False),
    "scalar": entry("I64", [], bytes(8)),
    "huge dims": entry("U8", [2 ** 40, 0, 1], b""),
    "empty payload": entry("I32", [0], b""),
    "naïve ✓\t": entry("U8", [1], b"\xff"),
}


def test_every_reader_returns_stored_entries(tmp_path):
    data = build_patch(ENTRIES)
    path = tmp_path / "p.tpatch"
    path.write_bytes(data)
    expected = {name: (DTYPE_STR[e["dtype"]], e["shape"], e["payload"], e["is_delta"])
                for name, e in ENTRIES.items()}
    for how, view in read_everything(str(path), data).items():
        assert view == expected, how
        for value in view.values():
            assert type(value) is tuple and type(value[1]) is list and type(value[2]) is bytes
            assert value[3] is True or value[3] is False


def test_lists_hold_each_entry_once(tmp_path):
    data = build_patch(ENTRIES)
    path = tmp_path / "p.tpatch"
    path.write_bytes(data)
    names = weftpatch.available_patches(str(path))
    assert sorted(names) == sorted(ENTRIES) and len(names) == len(set(names))
    for listing in (weftpatch.read_all_patches(str(path)), weftpatch.read_all_patches_bytes(data)):
        assert type(listing) is list
        assert sorted(t[0] for t in listing) == sorted(ENTRIES)
        assert all(len(t) == 5 for t in listing)


@pytest.mark.parametrize("label", ["raw_zstd", "residual_zstd", "sparse_zstd", "quant_res8_zstd", "zstd"])
def test_compressed_payloads_come_back_decompressed_but_encoded(tmp_path, label):
    payload = bytes(range(256)) * 40
    data = build_patch({"w": entry("F32", [len(payload) // 4], zstd_compress(payload), compression=label)})
    path = tmp_path / "z.tpatch"
    path.write_bytes(data)
    for view in read_everything(str(path), data).values():
        assert view["w"][2] == payload


def test_label_match_is_case_sensitive(tmp_path):
    # "ZSTD" does not contain "zstd": the stored bytes come back as they are.
    stored = zstd_compress(b"abc" * 100)
    data = build_patch({"w": entry("U8", [len(stored)], stored, compression="raw_ZSTD")})
    assert weftpatch.read_all_patches_bytes(data)[0][3] == stored


def test_patch_without_entries(patch_file):
    path = patch_file({})
    assert weftpatch.available_patches(path) == []
    assert weftpatch.read_all_patches(path) == []
    assert weftpatch.read_all_patches_bytes(build_patch({})) == []
    with pytest.raises(OSError) as info:
        weftpatch.read_patch(path, "anything")
    assert type(info.value) is OSError and info.value.args == ("read patch error: Patch not found",)


@pytest.mark.parametrize("name", ["Weight", "weight ", " weight", "weigh", "weight\0"])
def test_names_match_exactly(patch_file, name):
    path = patch_file({"weight": entry("U8", [1], b"\x01")})
    with pytest.raises(OSError, match="^read patch error: Patch not found$"):
        weftpatch.read_patch(path, name)


def exact_oserror(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError and info.value.errno is None and len(info.value.args) == 1
    return str(info.value)


@pytest.mark.parametrize("function, extra", [
    (weftpatch.available_patches, ()), (weftpatch.read_all_patches, ()), (weftpatch.read_patch, ("w",)),
])
def test_file_open_failures(tmp_path, function, extra):
    assert exact_oserror(lambda: function(str(tmp_path / "missing"), *extra)) == \
        "open file error: No such file or directory (os error 2)"
    assert exact_oserror(lambda: function(str(tmp_path), *extra)) == \
        "open patch file error: Is a directory (os error 21)"
    bad = tmp_path / "bad.tpatch"
    bad.write_bytes(b"NOPE" + bytes(16))
    assert exact_oserror(lambda: function(str(bad), *extra)) == "open patch file error: Invalid patch file format"
    bad.write_bytes(b"")
    assert exact_oserror(lambda: function(str(bad), *extra)) == "open patch file error: failed to fill whole buffer"


@pytest.mark.parametrize("data, message", [
    (b"", "open patch bytes error: failed to fill whole buffer"),
    (b"NOPE" + bytes(16), "open patch bytes error: Invalid patch file format"),
])
def test_bytes_open_failures(data, message):
    assert exact_oserror(lambda: weftpatch.read_all_patches_bytes(data)) == message


def test_damaged_compressed_entry(tmp_path):
    good = zstd_compress(b"fine" * 50)
    entries = {
        "b_damaged": entry("F32", [4], b"\x28\xb5\x2f\xfd garbage", compression="residual_zstd"),
        "a_damaged": entry("F32", [4], b"not zstd at all", compression="raw_zstd"),
        "c_good": entry("U8", [200], good, compression="raw_zstd"),
    }
    data = build_patch(entries)
    path = tmp_path / "d.tpatch"
    path.write_bytes(data)
    # Entries are read in ascending name order: the first damaged one reports.
    expected = "read_all_patches error: failed to decompress zstd payload for method raw_zstd"
    assert exact_oserror(lambda: weftpatch.read_all_patches(str(path))) == expected
    assert exact_oserror(lambda: weftpatch.read_all_patches_bytes(data)) == expected
    assert exact_oserror(lambda: weftpatch.read_patch(str(path), "b_damaged")) == \
        "read patch error: failed to decompress zstd payload for method residual_zstd"
    assert weftpatch.read_patch(str(path), "c_good")[2] == b"fine" * 50
    assert sorted(weftpatch.available_patches(str(path))) == sorted(entries)


def test_payload_beyond_the_end(tmp_path):
    data = build_patch({"w": entry("U8", [4], b"abcd", data_offset=10 ** 12)})
    path = tmp_path / "short.tpatch"
    path.write_bytes(data)
    assert exact_oserror(lambda: weftpatch.read_patch(str(path), "w")).startswith("read patch error: ")
    assert exact_oserror(lambda: weftpatch.read_all_patches_bytes(data)).startswith("read_all_patches error: ")
    assert weftpatch.available_patches(str(path)) == ["w"]


def test_bytes_forms_agree():
    data = build_patch(ENTRIES)
    expected = sorted(weftpatch.read_all_patches_bytes(data))
    for form in (bytearray(data), memoryview(data), list(data), tuple(data)):
        assert sorted(weftpatch.read_all_patches_bytes(form)) == expected


# ---- entries that name the same stored bytes ----

# Run in a child whose address space is capped: a reader that held the shared
# payload once per entry would need about 2 GiB and fail with MemoryError.
_CAPPED_CALL = """
import json, resource, sys
import weftpatch
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
function, origin, patch = sys.argv[1:]
args = {"read_all_patches": [patch],
        "read_all_patches_bytes": [open(patch, "rb").read()],
        "apply_patch_from_files": [origin, patch],
        "apply_patch_from_bytes": [origin, open(patch, "rb").read()]}[function]
try:
    getattr(weftpatch, function)(*args)
    print(json.dumps(None))
except BaseException as e:
    print(json.dumps([type(e).__name__, [str(a) for a in e.args]]))
"""

SHARED_REFUSAL = 'patch entries "t0000" and "t0001" share stored payload bytes'


@pytest.mark.parametrize("function, exception, prefix", [
    ("read_all_patches", "OSError", "read_all_patches error: "),
    ("read_all_patches_bytes", "OSError", "read_all_patches error: "),
    ("apply_patch_from_files", "RuntimeError", "apply patch error: "),
    ("apply_patch_from_bytes", "RuntimeError", "apply patch error: "),
])
@pytest.mark.parametrize("label", [None, "raw_zstd"])
def test_whole_reads_refuse_entries_sharing_stored_bytes(tmp_path, function, exception, prefix, label):
    plain = os.urandom(4096) + bytes((1 << 20) - 4096)
    stored = plain if label is None else zstd_compress(plain)
    entries = {"t0000": entry("U8", [len(plain)], stored, is_delta=False, compression=label)}
    for k in range(1, 2000):
        entries[f"t{k:04d}"] = entry("U8", [len(plain)], stored, is_delta=False, compression=label, shares="t0000")
    patch = tmp_path / "shared.tpatch"
    patch.write_bytes(build_patch(entries))
    assert patch.stat().st_size < len(stored) + 400_000  # the payload is stored once
    origin = write_checkpoint(tmp_path / "origin.safetensors", {})
    # One entry alone still reads.
    assert weftpatch.read_patch(str(patch), "t1999")[2] == plain

    run = subprocess.run([sys.executable, "-c", _CAPPED_CALL, function, str(origin), str(patch)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [exception, [prefix + SHARED_REFUSAL]]
