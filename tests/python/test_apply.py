import json
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest

import weftpatch
from conftest import build_patch, entry
from checkpoints import (
    DTYPES,
    Tensor,
    applied,
    as_result_set,
    nudged,
    random_tensor,
    result_set,
    write_checkpoint,
)

ENOENT_TEXT = "No such file or directory (os error 2)"


def apply_both(origin_path, patch_path):
    """Applies the patch from its file and from its bytes; both must agree."""
    from_files = result_set(weftpatch.apply_patch_from_files(origin_path, patch_path))
    with open(patch_path, "rb") as f:
        from_bytes = result_set(weftpatch.apply_patch_from_bytes(origin_path, f.read()))
    assert from_files == from_bytes
    return from_files


def round_trip(tmp_path, origin, dest):
    origin_path = write_checkpoint(tmp_path / "origin.safetensors", origin)
    dest_path = write_checkpoint(tmp_path / "dest.safetensors", dest)
    patch_path = str(tmp_path / "p.tpatch")
    weftpatch.resolve_diff_and_write_patch(origin_path, dest_path, patch_path)
    rebuilt = apply_both(origin_path, patch_path)
    # The in-memory patch must rebuild the same tensors.
    memory = result_set(weftpatch.apply_patch_from_bytes(origin_path, weftpatch.create_patch(origin_path, dest_path).to_bytes()))
    assert memory == rebuilt
    return rebuilt


def sparse_edit(rng, t):
    return nudged(rng, t, fraction=0.01)


def wider(rng, t):
    return random_tensor(rng, t.dtype, (t.shape[0] + 3,) + t.shape[1:])


def retyped(rng, t):
    # Another element type of the same width where one exists, else F64.
    size = DTYPES[t.dtype][0]
    other = next((d for d, (s, _) in DTYPES.items() if s == size and d != t.dtype), "F64")
    count = len(t.data) // DTYPES[other][0] or 1
    return random_tensor(rng, other, (count,))


EDITS = {
    "every element nudged": lambda rng, t: nudged(rng, t),
    "sparse edit": sparse_edit,
    "changed length": wider,
    "changed element type": retyped,
    "replaced outright": lambda rng, t: random_tensor(rng, t.dtype, t.shape),
}


@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("edit", list(EDITS))
def test_round_trip(tmp_path, dtype, edit):
    rng = np.random.default_rng(zlib.crc32(f"{dtype}/{edit}".encode()))
    origin = {
        "t": random_tensor(rng, dtype, (300, 4)),
        "kept": random_tensor(rng, dtype, (7,)),
        "only.origin": random_tensor(rng, dtype, (2, 3)),
        "scalar": random_tensor(rng, dtype, ()),
    }
    dest = {
        "t": EDITS[edit](rng, origin["t"]),
        "kept": origin["kept"],
        "new": random_tensor(rng, dtype, (5, 1)),
        "scalar": nudged(rng, origin["scalar"]),
        "empty": Tensor(dtype, (0, 3), b""),
    }
    assert round_trip(tmp_path, origin, dest) == as_result_set(applied(origin, dest))


def test_large_f32_tensors_with_small_changes(tmp_path):
    # Big enough for the stronger compression level and for every encoding to compete.
    rng = np.random.default_rng(11)
    origin = {f"layer{i}.weight": random_tensor(rng, "F32", (256, 1100)) for i in range(3)}
    origin["embed"] = random_tensor(rng, "F64", (70_000, 2))
    dest = {
        "layer0.weight": nudged(rng, origin["layer0.weight"]),
        "layer1.weight": nudged(rng, origin["layer1.weight"], fraction=0.001),
        "layer2.weight": origin["layer2.weight"],
        "embed": nudged(rng, origin["embed"], fraction=0.05),
    }
    assert round_trip(tmp_path, origin, dest) == as_result_set(applied(origin, dest))


def stored_labels(patch_path):
    """name -> the label stored in the patch's index, read from the layout."""
    data = Path(patch_path).read_bytes()
    (header_len,) = struct.unpack_from("<Q", data, 4)
    header = json.loads(data[12 : 12 + header_len])
    start = header["data_offset"]
    index = json.loads(data[start : start + header["metadata_len"]])
    return {name: e[5] if isinstance(e, list) else e["compression"] for name, e in index.items()}


@pytest.mark.parametrize("np_type, dtype", [(np.float32, "F32"), (np.float64, "F64")])
def test_unchanged_signed_zeros_and_infinities_keep_the_residual(tmp_path, np_type, dtype):
    # Fake-quantised weights: rounding small negatives gives -0.0, and a few
    # elements are infinite. Those stay as they are while every other element
    # moves by an exact step, so a residual rebuilds the tensor bit for bit.
    rng = np.random.default_rng(8)
    o = (np.round(rng.standard_normal(8192) * 4) / 8).astype(np_type)
    o[rng.choice(o.size, 40, replace=False)] = np.array([np.inf, -np.inf] * 20, dtype=np_type)
    assert np.count_nonzero(np.signbit(o) & (o == 0)) > 100
    d = o.copy()
    moving = np.isfinite(o) & (o != 0)
    d[moving] += np_type(1 / 16)
    # One infinity turning finite: origin + (finite - inf) cannot give it back.
    o_bad = o.copy()
    d_bad = d.copy()
    d_bad[np.flatnonzero(np.isinf(o_bad))[0]] = np_type(1)
    origin = {"w": Tensor(dtype, o.shape, o.tobytes()), "bad": Tensor(dtype, o.shape, o_bad.tobytes())}
    dest = {"w": Tensor(dtype, d.shape, d.tobytes()), "bad": Tensor(dtype, d.shape, d_bad.tobytes())}

    assert round_trip(tmp_path, origin, dest) == as_result_set(applied(origin, dest))
    labels = stored_labels(tmp_path / "p.tpatch")
    assert labels["w"].startswith("residual"), labels
    assert not (labels["bad"] or "").startswith("residual"), labels


def test_same_bytes_under_another_shape_is_not_a_change(tmp_path):
    rng = np.random.default_rng(3)
    t = random_tensor(rng, "F32", (4, 6))
    origin = {"t": t}
    dest = {"t": Tensor("F32", (6, 4), t.data), "u": random_tensor(rng, "I32", (3,))}
    rebuilt = round_trip(tmp_path, origin, dest)
    assert rebuilt["t"] == ("F32", [4, 6], t.data)
    assert rebuilt["u"] == as_result_set(dest)["u"]


def test_empty_patch_returns_the_origin_with_every_dtype_text(tmp_path):
    rng = np.random.default_rng(5)
    origin = {d.lower(): random_tensor(rng, d, (2, 2)) for d in DTYPES}
    path = write_checkpoint(tmp_path / "o.safetensors", origin)
    patch = str(tmp_path / "p.tpatch")
    weftpatch.resolve_diff_and_write_patch(path, path, patch)
    assert weftpatch.inspect_patch_file(patch)[4] == []
    assert apply_both(path, patch) == as_result_set(origin)


def test_origin_without_tensors_takes_raw_entries(tmp_path):
    rng = np.random.default_rng(8)
    dest = {"a": random_tensor(rng, "F32", (10,)), "b": random_tensor(rng, "U16", (3, 3))}
    assert round_trip(tmp_path, {}, dest) == as_result_set(dest)


def test_delta_entry_needs_its_origin_tensor(tmp_path):
    rng = np.random.default_rng(9)
    t = random_tensor(rng, "F32", (4000,))
    origin = {"t": t}
    dest = {"t": nudged(rng, t, fraction=0.001)}
    origin_path = write_checkpoint(tmp_path / "o.safetensors", origin)
    patch = str(tmp_path / "p.tpatch")
    weftpatch.resolve_diff_and_write_patch(origin_path, write_checkpoint(tmp_path / "d.safetensors", dest), patch)
    # The same patch applied to an origin that lacks the tensor.
    other = write_checkpoint(tmp_path / "other.safetensors", {"x": random_tensor(rng, "U8", (1,))})
    for call, source in [(weftpatch.apply_patch_from_files, patch), (weftpatch.apply_patch_from_bytes, Path(patch).read_bytes())]:
        with pytest.raises(RuntimeError) as e:
            call(other, source)
        assert type(e.value) is RuntimeError
        assert e.value.args[0] in {
            "apply patch error: origin bytes required for residual payload",
            "apply patch error: origin bytes required for sparse payload",
        }


def test_checkpoints_from_the_safetensors_package(tmp_path):
    from safetensors.numpy import load_file, save_file

    rng = np.random.default_rng(12)
    origin = {
        "w": rng.standard_normal((64, 32)).astype(np.float32),
        "ids": np.arange(100, dtype=np.int64),
        "half": rng.standard_normal(17).astype(np.float16),
        "flags": rng.integers(0, 2, 9).astype(np.bool_),
    }
    dest = dict(origin, w=origin["w"] * np.float32(1.001), ids=np.arange(120, dtype=np.int64),
                extra=rng.integers(0, 2**31, 6).astype(np.uint32))
    origin_path, dest_path = str(tmp_path / "o.safetensors"), str(tmp_path / "d.safetensors")
    save_file(origin, origin_path, metadata={"format": "np"})
    save_file(dest, dest_path)
    patch = str(tmp_path / "p.tpatch")
    weftpatch.resolve_diff_and_write_patch(origin_path, dest_path, patch)
    rebuilt = apply_both(origin_path, patch)
    want = load_file(dest_path)
    assert set(rebuilt) == set(want)
    for name, array in want.items():
        assert rebuilt[name][1:] == (list(array.shape), array.tobytes()), name


class TestFailures:
    @pytest.fixture
    def files(self, tmp_path):
        rng = np.random.default_rng(1)
        origin = {"t": random_tensor(rng, "F32", (8,))}
        dest = {"t": nudged(rng, origin["t"])}
        origin_path = write_checkpoint(tmp_path / "o.safetensors", origin)
        patch = str(tmp_path / "p.tpatch")
        weftpatch.resolve_diff_and_write_patch(origin_path, write_checkpoint(tmp_path / "d.safetensors", dest), patch)
        (tmp_path / "corrupt").write_bytes(b"")
        (tmp_path / "notapatch").write_bytes(b"NOPE" + bytes(40))
        return {"good": origin_path, "patch": patch, "missing": str(tmp_path / "missing"),
                "corrupt": str(tmp_path / "corrupt"), "notapatch": str(tmp_path / "notapatch")}

    CASES = [
        ("missing", "missing", OSError, "read origin error: " + ENOENT_TEXT, "read origin error: " + ENOENT_TEXT),
        ("corrupt", "missing", RuntimeError, "origin deserialize: HeaderTooSmall", "origin deserialize: HeaderTooSmall"),
        ("good", "missing", OSError, "open patch file error: " + ENOENT_TEXT, None),
        ("good", "notapatch", OSError, "open patch file error: Invalid patch file format",
         "open patch bytes error: Invalid patch file format"),
    ]

    @pytest.mark.parametrize("origin,patch,exc_type,files_message,bytes_message", CASES)
    def test_step_failures(self, files, origin, patch, exc_type, files_message, bytes_message):
        with pytest.raises(exc_type) as e:
            weftpatch.apply_patch_from_files(files[origin], files[patch])
        assert type(e.value) is exc_type and e.value.args == (files_message,)
        if exc_type is OSError:
            assert e.value.errno is None
        if bytes_message is not None:
            # A missing patch file has no bytes: the good patch's stand in.
            with open(files["patch" if patch == "missing" else patch], "rb") as f:
                data = f.read()
            with pytest.raises(exc_type) as e:
                weftpatch.apply_patch_from_bytes(files[origin], data)
            assert type(e.value) is exc_type and e.value.args == (bytes_message,)

    def test_arguments_are_converted_before_any_file_is_read(self, files):
        with pytest.raises(TypeError) as e:
            weftpatch.apply_patch_from_bytes(files["missing"], "TPAT")
        assert e.value.args[0].startswith("argument 'patch_bytes': ")
        with pytest.raises(TypeError) as e:
            weftpatch.apply_patch_from_files(files["missing"], b"p")
        assert e.value.args[0].startswith("argument 'patch_path': 'bytes' object cannot be converted to '")
        with pytest.raises(TypeError) as e:
            weftpatch.apply_patch_from_files(None, files["patch"])
        assert e.value.args[0].startswith("argument 'origin_path': 'NoneType' object cannot be converted to '")
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            weftpatch.apply_patch_from_bytes(files["missing"], [84, 80, 65, 256])

    @pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, list, tuple])
    def test_any_byte_sequence_is_accepted(self, files, wrap):
        with open(files["patch"], "rb") as f:
            data = f.read()
        want = result_set(weftpatch.apply_patch_from_files(files["good"], files["patch"]))
        assert result_set(weftpatch.apply_patch_from_bytes(origin_path=files["good"], patch_bytes=wrap(data))) == want


# ---- hand-built patches: entry kinds the writer does not produce on its own ----


def apply_built(tmp_path, origin, entries):
    origin_path = write_checkpoint(tmp_path / "origin.safetensors", origin)
    patch_path = tmp_path / "built.tpatch"
    patch_path.write_bytes(build_patch(entries))
    return origin_path, str(patch_path)


def apply_error(origin_path, patch_path):
    """The RuntimeError both apply functions raise; they must agree."""
    messages = []
    for call, source in [(weftpatch.apply_patch_from_files, patch_path),
                         (weftpatch.apply_patch_from_bytes, Path(patch_path).read_bytes())]:
        with pytest.raises(RuntimeError) as e:
            call(origin_path, source)
        assert type(e.value) is RuntimeError and len(e.value.args) == 1
        messages.append(e.value.args[0])
    assert messages[0] == messages[1]
    return messages[0]


MISSING_ORIGIN = [
    ("residual", "origin bytes required for residual payload"),
    ("sparse", "origin bytes required for sparse payload"),
    ("quant_res8", "origin bytes required for quantized payload"),
]


@pytest.mark.parametrize("label,cause", MISSING_ORIGIN)
def test_delta_label_without_origin_tensor(tmp_path, label, cause):
    rng = np.random.default_rng(2)
    origin = {"other": random_tensor(rng, "F32", (4,))}
    paths = apply_built(tmp_path, origin, {"w": entry("F32", (2,), bytes(8), compression=label)})
    assert apply_error(*paths) == "apply patch error: " + cause


def test_first_failing_name_in_byte_order_wins(tmp_path):
    rng = np.random.default_rng(2)
    origin = {"x": random_tensor(rng, "F32", (4,))}
    # "B" sorts before "a" and "ab" (upper case first), "a" before "ab".
    entries = {
        "ab": entry("F32", (2,), bytes(8), compression="quant_res8"),
        "a": entry("F32", (2,), bytes(8), compression="sparse"),
        "B": entry("F32", (2,), bytes(8), compression="residual"),
    }
    assert apply_error(*apply_built(tmp_path, origin, entries)) == "apply patch error: " + MISSING_ORIGIN[0][1]
    del entries["B"]
    assert apply_error(*apply_built(tmp_path, origin, entries)) == "apply patch error: " + MISSING_ORIGIN[1][1]


def test_plain_entries_take_the_entry_type_and_shape(tmp_path):
    rng = np.random.default_rng(6)
    origin = {"w": random_tensor(rng, "F32", (2, 2)), "keep": random_tensor(rng, "BF16", (3,))}
    entries = {
        # replaces an F32 origin tensor with bytes of another type and shape
        "w": entry("I64", (1,), b"\x01" * 8, compression=None),
        # a new tensor whose bytes do not fill its shape: returned as stored
        "short": entry("U8", (10,), b"abc", compression=None),
        "u16": entry("U16", (), b"\x00\x01", compression=None),
    }
    got = apply_both(*apply_built(tmp_path, origin, entries))
    assert got == {
        "w": ("I64", [1], b"\x01" * 8),
        "short": ("U8", [10], b"abc"),
        "u16": ("UNKNOWN", [], b"\x00\x01"),
        "keep": ("UNKNOWN", [3], origin["keep"].data),
    }
