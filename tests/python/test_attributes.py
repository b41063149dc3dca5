import collections
import datetime
import sys

import numpy as np
import pytest

import weftpatch
from checkpoints import random_tensor, write_checkpoint

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
MAX_WORD = sys.maxsize * 2 + 1

DIFF_ATTRIBUTES = ["timestamp", "changes", "origin_hash", "dest_hash", "metadata"]
DELTA_ATTRIBUTES = ["shape", "data", "compressed"]


@pytest.fixture
def diff(tmp_path):
    rng = np.random.default_rng(4)
    origin = {"a": random_tensor(rng, "F32", (2, 3))}
    dest = {"a": random_tensor(rng, "F32", (2, 3)), "b": random_tensor(rng, "U8", (4,))}
    return weftpatch.resolve_diff(write_checkpoint(tmp_path / "o.safetensors", origin),
                                  write_checkpoint(tmp_path / "d.safetensors", dest))


@pytest.fixture
def delta(diff):
    return diff.changes["a"]


def snapshot(obj, names):
    return {n: getattr(obj, n) for n in names}


def delta_state(d):
    return (d.shape, d.data, d.compressed)


def changes_state(diff):
    return {k: delta_state(v) for k, v in diff.changes.items()}


def diff_state(diff):
    state = snapshot(diff, ["timestamp", "origin_hash", "dest_hash", "metadata"])
    state["changes"] = changes_state(diff)
    return state


def test_descriptors_are_documented_as_empty():
    for name in DIFF_ATTRIBUTES:
        assert getattr(weftpatch.TensorDiff, name).__doc__ == ""


def test_delta_type_is_hidden_and_cannot_be_called(delta):
    cls = type(delta)
    assert cls.__name__ == "TensorDelta" and not hasattr(weftpatch, "TensorDelta")
    assert all(getattr(cls, n).__doc__ == "" for n in DELTA_ATTRIBUTES)
    with pytest.raises(TypeError, match="^No constructor defined for TensorDelta$"):
        cls()


class TestReads:
    def test_each_read_builds_new_objects(self, diff):
        first, second = diff.changes, diff.changes
        assert first is not second
        for name in first:
            assert first[name] is not second[name]
            assert delta_state(first[name]) == delta_state(second[name])
        assert diff.metadata is not diff.metadata
        assert diff.timestamp == diff.timestamp

    @pytest.mark.parametrize("mutate", [
        lambda diff: diff.changes.clear(),
        lambda diff: diff.metadata.update(x="y"),
        lambda diff: diff.changes["a"].shape.append(5),
        lambda diff: setattr(diff.changes["a"], "data", b"zz"),
        lambda diff: setattr(diff.changes["a"], "compressed", True),
    ], ids=["clear changes", "add metadata", "append to shape", "write data of a copy", "write compressed of a copy"])
    def test_changing_a_returned_object_changes_nothing(self, diff, mutate):
        before = diff_state(diff)
        mutate(diff)
        assert diff_state(diff) == before

    def test_a_delta_outlives_its_diff(self, diff):
        d = diff.changes["b"]
        state = delta_state(d)
        diff.changes = {}
        del diff
        assert delta_state(d) == state


DIFF_WRITES = [
    ("origin_hash", "not a hash", "not a hash"),
    ("dest_hash", "", ""),
    ("dest_hash", "\u00e9\u4e2d", "\u00e9\u4e2d"),
    ("metadata", {"k": "v", "\u00e9": ""}, {"k": "v", "\u00e9": ""}),
    ("metadata", collections.OrderedDict([("a", "1"), ("b", "2")]), {"a": "1", "b": "2"}),
    ("metadata", {}, {}),
    ("timestamp", EPOCH, EPOCH),
    ("timestamp", datetime.datetime(2024, 1, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
     datetime.datetime(2024, 1, 1, 10, 0, tzinfo=UTC)),
    ("timestamp", datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
     datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    ("timestamp", datetime.datetime(2001, 2, 3, 4, 5, 6, 123456, tzinfo=UTC),
     datetime.datetime(2001, 2, 3, 4, 5, 6, 123456, tzinfo=UTC)),
]


@pytest.mark.parametrize("name,value,expected", DIFF_WRITES)
def test_diff_writes_read_back(diff, name, value, expected):
    setattr(diff, name, value)
    got = getattr(diff, name)
    assert got == expected and type(got) is type(expected)
    if name == "timestamp":
        assert got.tzinfo is UTC


class MyStr(str):
    pass


def test_str_subclasses_read_back_as_str(diff):
    diff.origin_hash = MyStr("abc")
    diff.metadata = {MyStr("k"): MyStr("v")}
    assert type(diff.origin_hash) is str and diff.origin_hash == "abc"
    ((k, v),) = diff.metadata.items()
    assert type(k) is str and type(v) is str and (k, v) == ("k", "v")


def test_dict_subclass_is_walked_as_a_dict(diff):
    class Sneaky(dict):
        def items(self):
            raise AssertionError("items called")

        def __iter__(self):
            raise AssertionError("__iter__ called")

        def __getitem__(self, key):
            raise AssertionError("__getitem__ called")

    diff.metadata = Sneaky(a="1")
    assert diff.metadata == {"a": "1"}
    changes = diff.changes
    diff.changes = Sneaky(changes)
    assert changes_state(diff) == {k: delta_state(v) for k, v in changes.items()}


def test_timestamp_survives_its_own_round_trip(diff):
    ts = diff.timestamp
    assert ts.tzinfo is UTC and ts >= EPOCH
    diff.timestamp = ts
    assert diff.timestamp == ts


def test_changes_write_copies_values_in(diff):
    changes = diff.changes
    changes["a"].data = b"\x01\x02"
    changes["a"].shape = [2]
    assert diff.changes["a"].data != b"\x01\x02"  # not written back yet
    diff.changes = changes
    changes["a"].data = b"later"  # the write took a copy
    assert delta_state(diff.changes["a"]) == ([2], b"\x01\x02", False)
    diff.changes = {"renamed": changes["b"]}
    assert changes_state(diff) == {"renamed": delta_state(changes["b"])}


DELTA_WRITES = [
    ("shape", (2, 3), [2, 3]),
    ("shape", [], []),
    ("shape", [True, 2], [1, 2]),
    ("shape", range(3), [0, 1, 2]),
    ("shape", [np.int64(4), np.uint8(7)], [4, 7]),
    ("shape", [MAX_WORD, 0], [MAX_WORD, 0]),
    ("data", bytearray([97, 98]), b"ab"),
    ("data", [97, 98], b"ab"),
    ("data", memoryview(b"\x00\xff"), b"\x00\xff"),
    ("data", b"", b""),
    ("compressed", True, True),
    ("compressed", np.bool_(True), True),
    ("compressed", False, False),
]


@pytest.mark.parametrize("name,value,expected", DELTA_WRITES)
def test_delta_writes_read_back(delta, name, value, expected):
    setattr(delta, name, value)
    got = getattr(delta, name)
    assert got == expected and type(got) is type(expected)
    if name == "shape":
        assert all(type(d) is int for d in got)


class Weird:
    """Subtracting the epoch from it gives something that is not a timedelta."""

    def __sub__(self, other):
        return 5


# (object, attribute, value, exception type, message, whole message or prefix)
REFUSALS = [
    ("diff", "changes", {"x": 1}, TypeError, "argument 'changes': 'int' object cannot be converted to 'TensorDelta'", True),
    ("diff", "changes", {1: None}, TypeError, "argument 'changes': 'int' object cannot be converted to '", False),
    ("diff", "changes", [("a", 1)], TypeError, "argument 'changes': 'list' object cannot be converted to '", False),
    ("diff", "metadata", [("a", "b")], TypeError, "argument 'metadata': 'list' object cannot be converted to '", False),
    ("diff", "metadata", {"a": 1}, TypeError, "argument 'metadata': 'int' object cannot be converted to '", False),
    ("diff", "metadata", {"a": "ok", 1: b"x"}, TypeError, "argument 'metadata': 'int' object cannot be converted to '", False),
    ("diff", "origin_hash", b"x", TypeError, "argument 'origin_hash': 'bytes' object cannot be converted to '", False),
    ("diff", "dest_hash", None, TypeError, "argument 'dest_hash': 'NoneType' object cannot be converted to '", False),
    ("diff", "origin_hash", "\ud800", UnicodeEncodeError, "", False),
    ("diff", "timestamp", datetime.datetime(2024, 1, 1), TypeError, "argument 'timestamp': ", False),
    ("diff", "timestamp", 5, TypeError, "argument 'timestamp': ", False),
    ("diff", "timestamp", None, TypeError, "argument 'timestamp': ", False),
    ("diff", "timestamp", Weird(), TypeError, "argument 'timestamp': 'int' object cannot be converted to '", False),
    ("diff", "timestamp", EPOCH - datetime.timedelta(seconds=1), ValueError, "", False),
    ("diff", "timestamp", EPOCH - datetime.timedelta(microseconds=1), ValueError, "", False),
    ("delta", "shape", "23", TypeError, "argument 'shape': ", False),
    ("delta", "shape", 5, TypeError, "argument 'shape': 'int' object cannot be converted to 'Sequence'", True),
    ("delta", "shape", [2.0], TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer", True),
    ("delta", "shape", [1, -1], OverflowError, "", False),
    ("delta", "shape", [MAX_WORD + 1], OverflowError, "", False),
    ("delta", "data", [256], OverflowError, "out of range integral type conversion attempted", True),
    ("delta", "data", [1, -1], OverflowError, "out of range integral type conversion attempted", True),
    ("delta", "data", "ab", TypeError, "argument 'data': ", False),
    ("delta", "data", {}, TypeError, "argument 'data': 'dict' object cannot be converted to 'Sequence'", True),
    ("delta", "data", [1.5], TypeError, "argument 'data': 'float' object cannot be interpreted as an integer", True),
    ("delta", "compressed", 1, TypeError, "argument 'compressed': 'int' object cannot be converted to '", False),
    ("delta", "compressed", None, TypeError, "argument 'compressed': 'NoneType' object cannot be converted to '", False),
]


@pytest.mark.parametrize("target,name,value,exc_type,message,whole", REFUSALS)
def test_refused_writes_leave_the_attribute_alone(diff, delta, target, name, value, exc_type, message, whole):
    obj = diff if target == "diff" else delta
    before = diff_state(diff) if target == "diff" else delta_state(delta)
    with pytest.raises(exc_type) as e:
        setattr(obj, name, value)
    assert type(e.value) is exc_type
    text = str(e.value)
    if whole:
        assert text == message
    else:
        assert text.startswith(message)
    if exc_type is not TypeError:
        assert not text.startswith("argument ")
    assert (diff_state(diff) if target == "diff" else delta_state(delta)) == before


def test_a_delta_value_of_another_class_is_refused(diff):
    with pytest.raises(TypeError, match=r"^argument 'changes': 'TensorDiff' object cannot be converted to 'TensorDelta'$"):
        diff.changes = {"a": diff}


@pytest.mark.parametrize("target,name", [("diff", n) for n in DIFF_ATTRIBUTES] + [("delta", n) for n in DELTA_ATTRIBUTES])
def test_deletion_is_refused(diff, delta, target, name):
    obj = diff if target == "diff" else delta
    before = diff_state(diff), delta_state(delta)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)
    assert (diff_state(diff), delta_state(delta)) == before


def test_shape_written_again_from_inside_its_own_conversion(delta):
    class Reentrant:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            seen.append(delta.shape)  # a read here must not meet a borrow
            delta.shape = [9]
            seen.append(delta.shape)
            return iter([4, 5])

    seen = []
    delta.shape = Reentrant()
    assert seen == [[2, 3], [9]]
    assert delta.shape == [4, 5]


def test_iteration_error_passes_unchanged(delta):
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise IndexError

        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        delta.data = Broken()
    assert delta.shape == [2, 3]
