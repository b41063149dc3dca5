import pytest

from weftpatch import Patch
from conftest import build_patch, entry


def test_patch_keeps_its_own_copy():
    source = bytearray(b"TPAT....")
    patch = Patch(source)
    source[:] = b"xx"
    first, second = patch.to_bytes(), patch.to_bytes()
    assert first == b"TPAT...."
    assert first is not second and first == second


def test_patch_from_list_equals_patch_from_bytes():
    assert Patch([84, 80, 65, 84]).to_bytes() == Patch(b"TPAT").to_bytes() == b"TPAT"


def test_from_bytes_on_class_and_instance_make_independent_instances():
    base = Patch(data=b"one")
    other = base.from_bytes(b"two")
    assert type(other) is Patch and other is not base
    assert (base.to_bytes(), other.to_bytes()) == (b"one", b"two")
    assert Patch.from_bytes(data=b"one").to_bytes() == base.to_bytes()


def test_equal_values_give_distinct_instances():
    a, b = Patch(b"x"), Patch(b"x")
    assert a is not b


def test_empty_patch_holds_nothing_and_fails_inspection():
    patch = Patch(b"")
    assert patch.to_bytes() == b""
    with pytest.raises(OSError) as info:
        patch.inspect()
    assert type(info.value) is OSError
    assert str(info.value).startswith("open patch bytes error: ")


def test_invalid_bytes_are_held_unchanged():
    junk = bytes(range(255, -1, -1)) * 3
    assert Patch(junk).to_bytes() == junk


def test_inspect_matches_inspect_patch_bytes_and_is_repeatable():
    import weftpatch

    data = build_patch({"x": entry("F32", [1], bytes(4)), "y": entry("U8", [2], b"ab")})
    patch = Patch(data)
    first, second = patch.inspect(), patch.inspect()
    expected = weftpatch.inspect_patch_bytes(data)
    for result in (first, second):
        assert result[:4] == expected[:4]
        assert sorted(result[4]) == sorted(expected[4]) == ["x", "y"]
    assert patch.to_bytes() == data


def test_patch_round_trips_through_reading_functions():
    import weftpatch

    data = build_patch({"x": entry("I32", [1], b"\x01\x00\x00\x00")})
    assert weftpatch.read_all_patches_bytes(Patch(data).to_bytes()) == [("x", "I32", [1], b"\x01\x00\x00\x00", True)]
