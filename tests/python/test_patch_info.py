import json
import pathlib
import struct

import pytest

import weftpatch
from weftpatch import Patch
from conftest import HASH_A, HASH_B, build_patch, entry


def header_of(data):
    """The header record as Python's own JSON reader sees it."""
    (length,) = struct.unpack_from("<Q", data, 4)
    return json.loads(data[12:12 + length])


PATCHES = {
    "header only": {},
    "one entry": {"w": entry("F32", [2, 2], bytes(16))},
    "several names": {
        "layer.0.weight": entry("F16", [3], b"\x01" * 6),
        "tab\tname": entry("U8", [], b"\x07", is_delta=False),
        "naïve ✓": entry("I64", [1], bytes(8), compression="residual"),
    },
}


@pytest.mark.parametrize("entries", PATCHES.values(), ids=PATCHES.keys())
def test_file_bytes_and_patch_object_agree(tmp_path, entries):
    data = build_patch(entries, origin_hash=HASH_A, dest_hash=HASH_B)
    path = tmp_path / "p.tpatch"
    path.write_bytes(data)
    header = header_of(data)

    from_file = weftpatch.inspect_patch_file(str(path))
    from_bytes = weftpatch.inspect_patch_bytes(data)
    from_object = Patch(data).inspect()
    for result in (from_file, from_bytes, from_object):
        assert type(result) is tuple and len(result) == 5
        origin, dest, metadata_len, data_offset, names = result
        assert (origin, dest) == (HASH_A, HASH_B)
        assert (metadata_len, data_offset) == (header["metadata_len"], header["data_offset"])
        assert type(names) is list
        assert sorted(names) == sorted(entries)
    if entries:
        assert from_file[2] > 0
        assert data[from_file[3]:from_file[3] + from_file[2]].startswith(b"{")


def test_header_values_are_reported_as_stored():
    data = build_patch({}, origin_hash="not a hash", dest_hash="")
    assert weftpatch.inspect_patch_bytes(data) == ("not a hash", "", 0, 0, [])


def test_inspection_reads_no_payload():
    # Entries whose payloads lie far beyond the end of the bytes: only reading
    # them would notice.
    data = build_patch({"a": entry("U8", [4], b"abcd", data_offset=10 ** 15)})
    assert weftpatch.inspect_patch_bytes(data)[4] == ["a"]
    with pytest.raises(OSError):
        weftpatch.read_all_patches_bytes(data)


def raises_exact_oserror(call, message_start):
    with pytest.raises(OSError) as info:
        call()
    error = info.value
    assert type(error) is OSError
    assert len(error.args) == 1 and error.args[0] == str(error)
    assert error.errno is None and error.filename is None
    assert str(error).startswith(message_start), str(error)
    return str(error)


def test_missing_file(tmp_path):
    message = raises_exact_oserror(lambda: weftpatch.inspect_patch_file(str(tmp_path / "none.tpatch")),
                                   "open file error: ")
    assert message == "open file error: No such file or directory (os error 2)"


def test_directory(tmp_path):
    message = raises_exact_oserror(lambda: weftpatch.inspect_patch_file(str(tmp_path)), "open patch file error: ")
    assert message == "open patch file error: Is a directory (os error 21)"


@pytest.mark.parametrize("content, cause", [
    (b"", "failed to fill whole buffer"),
    (b"TP", "failed to fill whole buffer"),
    (b"PTAT" + bytes(20), "Invalid patch file format"),
    (b"TPAT" + struct.pack("<Q", 0), "EOF while parsing a value at line 1 column 0"),
    (b"TPAT" + struct.pack("<Q", 2) + b"{}", "missing field `version` at line 1 column 2"),
])
def test_unreadable_patches(tmp_path, content, cause):
    path = tmp_path / "bad.tpatch"
    path.write_bytes(content)
    assert raises_exact_oserror(lambda: weftpatch.inspect_patch_file(str(path)),
                                "open patch file error: ") == "open patch file error: " + cause
    for call in (lambda: weftpatch.inspect_patch_bytes(content), lambda: Patch(content).inspect()):
        assert raises_exact_oserror(call, "open patch bytes error: ") == "open patch bytes error: " + cause


@pytest.mark.parametrize("path", [b"/tmp/x.tpatch", pathlib.Path("/tmp/x.tpatch"), None, 3])
def test_non_str_path_is_refused(path):
    with pytest.raises(TypeError) as info:
        weftpatch.inspect_patch_file(path)
    assert str(info.value) == f"argument 'path': '{type(path).__name__}' object cannot be converted to 'str'"


def test_keyword_forms():
    data = build_patch({"k": entry("U8", [1], b"\x01")})
    assert weftpatch.inspect_patch_bytes(data=data) == weftpatch.inspect_patch_bytes(list(data))


def test_str_data_is_refused():
    with pytest.raises(TypeError, match="^argument 'data': "):
        weftpatch.inspect_patch_bytes("TPAT")
