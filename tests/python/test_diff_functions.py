import datetime
import hashlib
import os
import re
import struct

import numpy as np
import pytest

import weftpatch
from checkpoints import (
    Tensor,
    checkpoint_bytes,
    nudged,
    random_tensor,
    read_checkpoint,
    write_checkpoint,
)

ENOENT_TEXT = "No such file or directory (os error 2)"


def tensor_hash(tensors):
    h = hashlib.sha256()
    for name in sorted(tensors, key=lambda n: n.encode()):
        h.update(tensors[name].data)
    return h.hexdigest()


@pytest.fixture
def pair(tmp_path):
    """An origin and a destination that differ in every way the diff records:
    a changed tensor, a new one, one only in the origin, and one unchanged."""
    rng = np.random.default_rng(7)
    origin = {
        "w": random_tensor(rng, "F32", (16, 8)),
        "b": random_tensor(rng, "I64", (8,)),
        "gone": random_tensor(rng, "U8", (5,)),
        "same": random_tensor(rng, "F16", (3, 3)),
    }
    dest = {
        "w": nudged(rng, origin["w"]),
        "b": random_tensor(rng, "I64", (9,)),
        "new": random_tensor(rng, "BF16", (2, 2)),
        "same": origin["same"],
    }
    return (
        write_checkpoint(tmp_path / "origin.safetensors", origin),
        write_checkpoint(tmp_path / "dest.safetensors", dest),
        origin,
        dest,
    )


def assert_raised_exactly(excinfo, exc_type, message):
    exc = excinfo.value
    assert type(exc) is exc_type
    assert exc.args == (message,)
    if exc_type is OSError:
        assert exc.errno is None and exc.filename is None


def entries(records):
    return sorted(records)


class TestResolveDiff:
    def test_records_changed_and_new_tensors(self, pair):
        origin_path, dest_path, origin, dest = pair
        before = datetime.datetime.now(datetime.timezone.utc)
        diff = weftpatch.resolve_diff(origin_path, dest_path)
        after = datetime.datetime.now(datetime.timezone.utc)

        changes = diff.changes
        assert set(changes) == {"w", "b", "new"}
        for name, delta in changes.items():
            assert delta.data == dest[name].data
            assert delta.shape == list(dest[name].shape)
            assert delta.compressed is False
        assert diff.origin_hash == tensor_hash(origin)
        assert diff.dest_hash == tensor_hash(dest)
        assert diff.metadata == {}
        ts = diff.timestamp
        assert ts.tzinfo is datetime.timezone.utc
        assert before - datetime.timedelta(microseconds=1) <= ts <= after

    def test_smallest_checkpoints_give_an_empty_diff(self, tmp_path):
        path = tmp_path / "empty.safetensors"
        path.write_bytes(struct.pack("<Q", 2) + b"{}")
        diff = weftpatch.resolve_diff(str(path), str(path))
        assert diff.changes == {}
        assert diff.origin_hash == diff.dest_hash == hashlib.sha256(b"").hexdigest()

    def test_returns_a_new_object_each_call(self, pair):
        a = weftpatch.resolve_diff(pair[0], pair[1])
        b = weftpatch.resolve_diff(pair[0], pair[1])
        assert a is not b and type(a) is weftpatch.TensorDiff
        assert a.origin_hash == b.origin_hash


# Malformed checkpoints and the reader's text for each.
BAD_CHECKPOINTS = [
    ("empty", b"", "HeaderTooSmall"),
    ("zero header", bytes(8), "InvalidHeaderStart"),
    ("header too large", struct.pack("<Q", 100_000_001) + b"{}", "HeaderTooLarge"),
    ("header past end", struct.pack("<Q", 100_000_000) + b"{}", "InvalidHeaderLength"),
    ("leading space", struct.pack("<Q", 3) + b" {}", "InvalidHeaderStart"),
    ("trailing junk", struct.pack("<Q", 3) + b"{}x", "InvalidHeaderDeserialization"),
    ("lower-case dtype",
     checkpoint_bytes({"t": Tensor("F32", (1,), bytes(4))}).replace(b'"F32"', b'"f32"'),
     "InvalidHeaderDeserialization"),
    ("trailing byte", checkpoint_bytes({"t": Tensor("U8", (2,), b"ab")}) + b"!", "MetadataIncompleteBuffer"),
    ("short tensor",
     checkpoint_bytes({"t": Tensor("F32", (2,), bytes(8))}).replace(b"[0,8]", b"[0,7]")[:-1],
     "TensorInvalidInfo"),
    ("gap before w.1",
     checkpoint_bytes({"w.1": Tensor("U8", (2,), b"ab")}).replace(b"[0,2]", b"[1,3]") + b"c",
     'InvalidOffset("w.1")'),
]


@pytest.mark.parametrize("raw,text", [c[1:] for c in BAD_CHECKPOINTS], ids=[c[0] for c in BAD_CHECKPOINTS])
def test_reader_failures_name_the_side(tmp_path, pair, raw, text):
    bad = tmp_path / "bad.safetensors"
    bad.write_bytes(raw)
    good = pair[0]
    with pytest.raises(RuntimeError) as e:
        weftpatch.resolve_diff(str(bad), good)
    assert_raised_exactly(e, RuntimeError, "origin deserialize: " + text)
    with pytest.raises(RuntimeError) as e:
        weftpatch.resolve_diff_and_write_patch(good, str(bad), str(tmp_path / "out.tpatch"))
    assert_raised_exactly(e, RuntimeError, "dest deserialize: " + text)
    assert not (tmp_path / "out.tpatch").exists()


# Which failure wins when both inputs are bad: (function, origin, dest) ->
# exception type and message. "corrupt" is an empty file (HeaderTooSmall).
STEP_ORDER = [
    ("resolve_diff", "missing", "good", OSError, "read file error: " + ENOENT_TEXT),
    ("resolve_diff", "good", "missing", OSError, "read file error: " + ENOENT_TEXT),
    ("resolve_diff", "corrupt", "missing", OSError, "read file error: " + ENOENT_TEXT),
    ("resolve_diff", "corrupt", "corrupt", RuntimeError, "origin deserialize: HeaderTooSmall"),
    ("resolve_diff", "good", "corrupt", RuntimeError, "dest deserialize: HeaderTooSmall"),
    ("write", "missing", "missing", OSError, "read origin error: " + ENOENT_TEXT),
    ("write", "corrupt", "missing", RuntimeError, "origin deserialize: HeaderTooSmall"),
    ("write", "good", "missing", OSError, "read dest error: " + ENOENT_TEXT),
    ("write", "good", "corrupt", RuntimeError, "dest deserialize: HeaderTooSmall"),
    ("create", "missing", "missing", RuntimeError, "resolve/write failed: OSError: read origin error: " + ENOENT_TEXT),
    ("create", "corrupt", "missing", RuntimeError, "resolve/write failed: RuntimeError: origin deserialize: HeaderTooSmall"),
    ("create", "good", "missing", RuntimeError, "resolve/write failed: OSError: read dest error: " + ENOENT_TEXT),
    ("create", "good", "corrupt", RuntimeError, "resolve/write failed: RuntimeError: dest deserialize: HeaderTooSmall"),
]


@pytest.mark.parametrize("function,origin_kind,dest_kind,exc_type,message", STEP_ORDER)
def test_which_failure_wins(tmp_path, pair, monkeypatch, function, origin_kind, dest_kind, exc_type, message):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    (tmp_path / "corrupt").write_bytes(b"")
    paths = {"good": pair[0], "missing": str(tmp_path / "missing"), "corrupt": str(tmp_path / "corrupt")}
    out = tmp_path / "out.tpatch"
    calls = {
        "resolve_diff": lambda o, d: weftpatch.resolve_diff(o, d),
        "write": lambda o, d: weftpatch.resolve_diff_and_write_patch(o, d, str(out)),
        "create": lambda o, d: weftpatch.create_patch(o, d),
    }
    with pytest.raises(exc_type) as e:
        calls[function](paths[origin_kind], paths[dest_kind])
    assert_raised_exactly(e, exc_type, message)
    assert not out.exists()
    assert os.listdir(scratch) == []


class TestWritePatch:
    def test_file_and_memory_patches_hold_the_same_entries(self, pair, tmp_path):
        origin_path, dest_path, origin, dest = pair
        out = str(tmp_path / "p.tpatch")
        assert weftpatch.resolve_diff_and_write_patch(origin_path, dest_path, out, False) is None
        patch = weftpatch.create_patch(origin_path, dest_path)
        assert type(patch) is weftpatch.Patch
        data = patch.to_bytes()
        assert entries(weftpatch.read_all_patches(out)) == entries(weftpatch.read_all_patches_bytes(data))
        file_info = weftpatch.inspect_patch_file(out)
        mem_info = patch.inspect()
        assert file_info[:2] == mem_info[:2] == (tensor_hash(origin), tensor_hash(dest))
        assert sorted(file_info[4]) == sorted(mem_info[4]) == ["b", "new", "w"]

    def test_defaults_use_the_current_directory(self, pair, tmp_path, monkeypatch):
        origin_path, dest_path, _, dest = pair
        os.rename(origin_path, tmp_path / "origin.safetensor")
        os.rename(dest_path, tmp_path / "dest.safetensor")
        monkeypatch.chdir(tmp_path)
        weftpatch.resolve_diff_and_write_patch()
        assert sorted(weftpatch.available_patches("diff.tpatch")) == ["b", "new", "w"]

    @pytest.mark.parametrize("allow_lossy", [None, False, True, np.bool_(True)])
    def test_allow_lossy_values(self, pair, tmp_path, allow_lossy):
        origin_path, dest_path, origin, dest = pair
        out = str(tmp_path / "p.tpatch")
        weftpatch.resolve_diff_and_write_patch(path_origin=origin_path, path_dest=dest_path, out_patch=out,
                                               allow_lossy=allow_lossy)
        rebuilt = {r[0]: r[3] for r in weftpatch.apply_patch_from_files(origin_path, out)}
        # Tensors that are not F32 are always exact; lossy ones stay close.
        assert rebuilt["b"] == dest["b"].data and rebuilt["new"] == dest["new"].data
        got = np.frombuffer(rebuilt["w"], np.float32)
        want = np.frombuffer(dest["w"].data, np.float32)
        if allow_lossy:
            np.testing.assert_allclose(got, want, rtol=1e-2, atol=1e-2)
        else:
            assert rebuilt["w"] == dest["w"].data

    def test_missing_output_directory(self, pair, tmp_path):
        out = tmp_path / "nodir" / "p.tpatch"
        with pytest.raises(RuntimeError) as e:
            weftpatch.resolve_diff_and_write_patch(pair[0], pair[1], str(out))
        assert_raised_exactly(
            e, RuntimeError, "resolve/write patch failed: OSError: failed to create patch file: " + ENOENT_TEXT)
        assert not out.parent.exists()

    def test_output_over_the_origin_uses_its_old_contents(self, pair):
        origin_path, dest_path, origin, dest = pair
        weftpatch.resolve_diff_and_write_patch(origin_path, dest_path, origin_path)
        info = weftpatch.inspect_patch_file(origin_path)
        assert info[:2] == (tensor_hash(origin), tensor_hash(dest))
        assert sorted(info[4]) == ["b", "new", "w"]

    def test_nul_in_a_path_fails_at_its_read(self, pair, tmp_path):
        with pytest.raises(OSError) as e:
            weftpatch.resolve_diff_and_write_patch("a\0b", pair[1], str(tmp_path / "o"))
        assert_raised_exactly(e, OSError, "read origin error: file name contained an unexpected NUL byte")
        with pytest.raises(OSError) as e:
            weftpatch.resolve_diff_and_write_patch(pair[0], "a\0b", str(tmp_path / "o"))
        assert_raised_exactly(e, OSError, "read dest error: file name contained an unexpected NUL byte")


class TestCreatePatch:
    def test_same_file_twice_gives_a_patch_without_entries(self, pair):
        patch = weftpatch.create_patch(pair[0], pair[0])
        origin_hash, dest_hash, metadata_len, _, names = patch.inspect()
        assert origin_hash == dest_hash == tensor_hash(pair[2])
        assert (metadata_len, names) == (0, [])

    def test_temporary_file_is_gone_afterwards(self, pair, tmp_path, monkeypatch):
        scratch = tmp_path / "scratch"
        scratch.mkdir()
        monkeypatch.setenv("TMPDIR", str(scratch))
        weftpatch.create_patch(pair[0], pair[1])
        assert os.listdir(scratch) == []
        with pytest.raises(RuntimeError):
            weftpatch.create_patch(pair[0], str(tmp_path / "missing"))
        assert os.listdir(scratch) == []

    def test_temporary_directory_missing(self, tmp_path, monkeypatch):
        scratch = str(tmp_path / "nodir")
        monkeypatch.setenv("TMPDIR", scratch)
        # Neither checkpoint exists: the temporary file comes first.
        with pytest.raises(OSError) as e:
            weftpatch.create_patch(str(tmp_path / "a"), str(tmp_path / "b"))
        assert type(e.value) is OSError and len(e.value.args) == 1
        pattern = re.escape(f"create temp file failed: {ENOENT_TEXT} at path \"{scratch}/.tmp") + r"[A-Za-z0-9]{6}\"\Z"
        assert re.match(pattern, e.value.args[0]), e.value.args[0]

    def test_temporary_path_that_is_not_utf8(self, pair, tmp_path, monkeypatch):
        scratch = os.fsencode(str(tmp_path)) + b"/dir\xff"
        os.mkdir(scratch)
        monkeypatch.setenv("TMPDIR", os.fsdecode(scratch))
        with pytest.raises(OSError) as e:
            weftpatch.create_patch(pair[0], pair[1])
        assert type(e.value) is OSError
        assert e.value.args[0].startswith("create temp file failed: ")
        assert os.listdir(scratch) == []


@pytest.mark.parametrize("function", ["resolve_diff", "resolve_diff_and_write_patch", "create_patch"])
@pytest.mark.parametrize("bad,type_name", [(b"x", "bytes"), (None, "NoneType"), (1, "int")])
def test_paths_must_be_str_before_any_file_is_read(tmp_path, function, bad, type_name):
    missing = str(tmp_path / "missing")
    with pytest.raises(TypeError) as e:
        getattr(weftpatch, function)(missing, bad)
    assert e.value.args[0].startswith(f"argument 'path_dest': '{type_name}' object cannot be converted to '")


def test_path_objects_are_refused(tmp_path):
    with pytest.raises(TypeError) as e:
        weftpatch.resolve_diff(tmp_path / "a", str(tmp_path / "b"))
    assert e.value.args[0].startswith("argument 'path_origin': '")


@pytest.mark.parametrize("lossy", [1, 0, "yes"])
def test_allow_lossy_refuses_non_bool(pair, tmp_path, lossy):
    with pytest.raises(TypeError) as e:
        weftpatch.resolve_diff_and_write_patch(pair[0], pair[1], str(tmp_path / "o"), lossy)
    assert e.value.args[0].startswith(f"argument 'allow_lossy': '{type(lossy).__name__}' object cannot be converted to '")
    assert not (tmp_path / "o").exists()


def test_str_subclass_paths_are_accepted(pair):
    class P(str):
        pass

    assert weftpatch.resolve_diff(P(pair[0]), P(pair[1])).dest_hash == tensor_hash(pair[3])
