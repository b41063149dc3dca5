"""Argument binding and byte conversion, seen through the Patch constructor
and Patch.from_bytes (text and boolean conversion are exercised through the
module functions that take them)."""

import array

import pytest

import weftpatch
from weftpatch import Patch

CALLABLES = [
    pytest.param(Patch, "Patch.__new__()", id="constructor"),
    pytest.param(Patch.from_bytes, "Patch.from_bytes()", id="from_bytes"),
]


@pytest.mark.parametrize("call, display", CALLABLES)
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "{} missing 1 required positional argument: 'data'"),
    ((b"a", b"b"), {}, "{} takes 1 positional arguments but 2 were given"),
    ((b"a", b"b", b"c"), {}, "{} takes 1 positional arguments but 3 were given"),
    ((b"a",), {"data": b"b"}, "{} got multiple values for argument 'data'"),
    ((), {"file": b"b"}, "{} got an unexpected keyword argument 'file'"),
    # Keywords are checked in the order given, before missing parameters.
    ((), {"other": 1, "data": b""}, "{} got an unexpected keyword argument 'other'"),
    ((b"x",), {"extra": 1, "data": 2}, "{} got an unexpected keyword argument 'extra'"),
])
def test_binding_errors(call, display, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message.format(display)


def test_too_many_checked_before_keywords():
    with pytest.raises(TypeError, match=r"takes 1 positional arguments but 2 were given"):
        Patch(b"a", b"b", nonsense=1)


class LyingLength:
    """A sequence whose __len__ has nothing to do with its items."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)


class FailingLength(LyingLength):
    def __len__(self):
        raise RuntimeError("no length")


class BytesWithOwnIteration(bytes):
    def __iter__(self):
        return iter([7, 8])


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


ALL_BYTES = bytes(range(256))


@pytest.mark.parametrize("data, expected", [
    (ALL_BYTES, ALL_BYTES),
    (bytearray(ALL_BYTES), ALL_BYTES),
    (memoryview(ALL_BYTES), ALL_BYTES),
    (list(ALL_BYTES), ALL_BYTES),
    (tuple(ALL_BYTES), ALL_BYTES),
    (range(256), ALL_BYTES),
    (array.array("B", ALL_BYTES), ALL_BYTES),
    (b"", b""),
    ([], b""),
    # Views that are not plain contiguous unsigned bytes go item by item.
    (memoryview(ALL_BYTES)[::3], ALL_BYTES[::3]),
    (memoryview(ALL_BYTES)[10:20], ALL_BYTES[10:20]),
    (BytesWithOwnIteration(b"abc"), bytes([7, 8])),
    (LyingLength([1, 2, 3], 10 ** 12), bytes([1, 2, 3])),
    (LyingLength([1, 2, 3], 0), bytes([1, 2, 3])),
    (FailingLength([4, 5], 0), bytes([4, 5])),
    ([True, False, Index(200)], bytes([1, 0, 200])),
])
def test_byte_conversion_accepts(data, expected):
    assert Patch(data).to_bytes() == expected
    assert Patch.from_bytes(data=data).to_bytes() == expected


def test_numpy_arrays_convert_like_their_items():
    np = pytest.importorskip("numpy")
    assert Patch(np.arange(10, dtype=np.uint8)).to_bytes() == bytes(range(10))
    assert Patch(np.array([3, 4], dtype=np.int64)).to_bytes() == bytes([3, 4])
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        Patch(np.array([300], dtype=np.int64))


class StrSubclass(str):
    pass


@pytest.mark.parametrize("data, message", [
    ({1: 2}, "argument 'data': 'dict' object cannot be converted to 'Sequence'"),
    ({1, 2}, "argument 'data': 'set' object cannot be converted to 'Sequence'"),
    (iter([1, 2]), "argument 'data': 'list_iterator' object cannot be converted to 'Sequence'"),
    (5, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
    (None, "argument 'data': 'NoneType' object cannot be converted to 'Sequence'"),
    ([1.0], "argument 'data': 'float' object cannot be interpreted as an integer"),
    ([1, "a"], "argument 'data': 'str' object cannot be interpreted as an integer"),
    (memoryview(b"ab").cast("c"), "argument 'data': 'bytes' object cannot be interpreted as an integer"),
])
def test_byte_conversion_type_errors(data, message):
    with pytest.raises(TypeError) as info:
        Patch(data)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_str_is_refused_as_bytes_with_one_fixed_text():
    messages = set()
    for data in ["", "TPAT", StrSubclass("x")]:
        for call in (Patch, Patch.from_bytes):
            with pytest.raises(TypeError) as info:
                call(data)
            assert type(info.value) is TypeError
            messages.add(str(info.value))
    assert len(messages) == 1
    message = messages.pop()
    assert message.startswith("argument 'data': ") and "str" in message


@pytest.mark.parametrize("data", [[256], [-1], [0, 1, 1000], [Index(-5)], memoryview(b"\xff").cast("b")])
def test_out_of_range_items(data):
    with pytest.raises(OverflowError) as info:
        Patch(data)
    assert type(info.value) is OverflowError
    assert str(info.value) == "out of range integral type conversion attempted"


def test_item_beyond_c_long_is_the_interpreters_overflow():
    with pytest.raises(OverflowError) as info:
        Patch([2 ** 80])
    assert not str(info.value).startswith("argument")
    assert str(info.value) != "out of range integral type conversion attempted"


class CustomTypeError(TypeError):
    pass


def failing_sequence(exception):
    class Failing:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise IndexError

        def __iter__(self):
            yield 1
            raise exception

    return Failing()


def test_iteration_errors_of_other_types_pass_unchanged():
    error = ValueError("from the iterator")
    with pytest.raises(ValueError) as info:
        Patch(failing_sequence(error))
    assert info.value is error


def test_typeerror_subclass_passes_unchanged():
    error = CustomTypeError("special")
    with pytest.raises(CustomTypeError) as info:
        Patch(failing_sequence(error))
    assert info.value is error


def test_exact_typeerror_is_renamed_and_keeps_its_cause():
    cause = KeyError("root")
    error = TypeError("bad item")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        Patch.from_bytes(failing_sequence(error))
    assert str(info.value) == "argument 'data': bad item"
    assert info.value is not error
    assert info.value.__cause__ is cause


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("argument", [Unprintable(), "lone \udc80 surrogate"], ids=["str() raises", "not UTF-8"])
def test_renamed_typeerror_without_a_text_gets_a_placeholder(argument):
    with pytest.raises(TypeError) as info:
        Patch.from_bytes(failing_sequence(TypeError(argument)))
    assert str(info.value) == "argument 'data': <exception str() failed>"


def test_released_memoryview_raises_the_interpreters_error():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError):
        Patch(view)


@pytest.mark.parametrize("view", [
    memoryview(b"abcd").cast("B", (2, 2)),
    memoryview(bytes([1, 0, 2, 0])).cast("H"),
    memoryview(b"abc").cast("c"),
    memoryview(bytes(range(12)))[1::2],
], ids=["2-D", "unsigned short", "char", "strided"])
def test_memoryviews_convert_exactly_as_their_iteration(view):
    """Only 1-D contiguous unsigned-byte views are copied in one step; every
    other view must behave as iterating it item by item does."""
    try:
        items = list(view)
    except Exception as error:
        with pytest.raises(type(error)) as info:
            Patch(view)
        assert str(info.value).endswith(str(error))
        return
    if all(isinstance(i, int) and 0 <= i <= 255 for i in items):
        assert Patch(view).to_bytes() == bytes(items)
    else:
        with pytest.raises((TypeError, OverflowError)):
            Patch(view)


def test_module_has_no_binding_helpers_exposed():
    public = {name for name in dir(weftpatch) if not name.startswith("_")}
    assert public == set(weftpatch.__all__)


# Text parameters, through the functions that take paths and names.

@pytest.mark.parametrize("value, type_name", [
    (b"p.tpatch", "bytes"), (bytearray(b"p"), "bytearray"), (None, "NoneType"), (7, "int"),
    (__import__("pathlib").Path("p.tpatch"), "PosixPath"),
])
def test_text_parameter_refuses_non_str(value, type_name):
    with pytest.raises(TypeError) as info:
        weftpatch.available_patches(value)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument 'path': '{type_name}' object cannot be converted to 'str'"


def test_text_parameter_accepts_str_subclass(patch_file):
    path = patch_file({"a": __import__("conftest").entry("U8", [1], b"\x01")})
    assert weftpatch.available_patches(StrSubclass(path)) == ["a"]


def test_unencodable_text_raises_unicode_error_unchanged():
    with pytest.raises(UnicodeEncodeError):
        weftpatch.inspect_patch_file("bad\udc80name")


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "read_patch() missing 2 required positional arguments: 'path' and 'name'"),
    (("p",), {}, "read_patch() missing 1 required positional argument: 'name'"),
    ((), {"name": "n"}, "read_patch() missing 1 required positional argument: 'path'"),
    (("p", "n", "x"), {}, "read_patch() takes 2 positional arguments but 3 were given"),
    (("p",), {"path": "q"}, "read_patch() got multiple values for argument 'path'"),
    (("p",), {"nam": "n"}, "read_patch() got an unexpected keyword argument 'nam'"),
])
def test_read_patch_binding(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        weftpatch.read_patch(*args, **kwargs)
    assert str(info.value) == message


def test_all_arguments_are_converted_before_any_file_is_opened(tmp_path):
    missing = str(tmp_path / "missing.tpatch")
    with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be converted to 'str'$"):
        weftpatch.read_patch(missing, 3)
    # The first failing conversion wins.
    with pytest.raises(TypeError, match="^argument 'path': "):
        weftpatch.read_patch(b"x", 3)


def test_keywords_bind_in_any_order(patch_file):
    from conftest import entry

    path = patch_file({"a": entry("U8", [1], b"\x05")})
    assert weftpatch.read_patch(name="a", path=path) == weftpatch.read_patch(path, "a")


def test_too_many_positionals_with_optional_parameters():
    with pytest.raises(TypeError) as info:
        weftpatch.resolve_diff_and_write_patch(1, 2, 3, 4, 5)
    assert str(info.value) == ("resolve_diff_and_write_patch() takes from 0 to 4 positional arguments "
                               "but 5 were given")


# Boolean parameters (allow_lossy): converted before any file is read.

@pytest.mark.parametrize("value, type_name", [(1, "int"), (0, "int"), ("yes", "str"), (1.0, "float")])
def test_bool_parameter_refuses_non_bool(tmp_path, value, type_name):
    with pytest.raises(TypeError) as info:
        weftpatch.resolve_diff_and_write_patch(str(tmp_path / "o"), str(tmp_path / "d"), str(tmp_path / "p"),
                                               value)
    assert str(info.value) == f"argument 'allow_lossy': '{type_name}' object cannot be converted to 'bool'"


def test_bool_parameter_accepts_numpy_bool(tmp_path):
    np = pytest.importorskip("numpy")
    # Conversion passes, so the call proceeds to reading the (missing) origin.
    with pytest.raises(OSError, match="^read origin error: "):
        weftpatch.resolve_diff_and_write_patch(str(tmp_path / "o"), str(tmp_path / "d"), str(tmp_path / "p"),
                                               np.bool_(True))
