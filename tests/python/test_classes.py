import gc
import weakref

import pytest

import weftpatch
from weftpatch import Patch, TensorDiff

PATCH_DOC = ("Opaque Patch object held in Python. Stores the raw patch bytes and provides\n"
             "convenience methods to inspect and serialize.")


def test_class_names_and_docs():
    assert (TensorDiff.__name__, Patch.__name__) == ("TensorDiff", "Patch")
    assert (TensorDiff.__qualname__, Patch.__qualname__) == ("TensorDiff", "Patch")
    assert Patch.__doc__ == PATCH_DOC
    assert Patch.__text_signature__ == "(data)"
    assert TensorDiff.__doc__ is None
    assert TensorDiff.__text_signature__ is None


@pytest.mark.parametrize("name, signature", [
    ("to_bytes", "($self)"), ("from_bytes", "(data)"), ("inspect", "($self)"),
])
def test_patch_method_signatures(name, signature):
    method = getattr(Patch, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"x": 1}), ((b"", 2), {"y": None})])
def test_tensor_diff_cannot_be_constructed(args, kwargs):
    with pytest.raises(TypeError) as info:
        TensorDiff(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == "No constructor defined for TensorDiff"


@pytest.mark.parametrize("cls", [TensorDiff, Patch])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_patch_instances_are_plain_objects():
    patch = Patch(b"abc")
    assert not gc.is_tracked(patch)
    with pytest.raises(AttributeError):
        patch.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(patch)
    assert not hasattr(patch, "__dict__")


@pytest.mark.parametrize("name", ["to_bytes", "inspect"])
def test_no_argument_methods_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(Patch(b""), name)(1)


def test_methods_refuse_foreign_self():
    with pytest.raises(TypeError):
        Patch.to_bytes(b"not a patch")


def test_tensor_delta_is_not_public():
    assert "TensorDelta" not in weftpatch.__all__
    assert not hasattr(weftpatch, "TensorDelta")


@pytest.fixture
def delta(checkpoint):
    np = pytest.importorskip("numpy")
    origin = checkpoint({"w": np.zeros(3, dtype=np.float32)})
    dest = checkpoint({"w": np.ones(3, dtype=np.float32)})
    diff = weftpatch.resolve_diff(origin, dest)
    return diff, diff.changes["w"]


def test_tensor_delta_class(delta):
    diff, value = delta
    cls = type(value)
    assert cls.__name__ == "TensorDelta" and cls.__doc__ is None
    assert cls is not TensorDiff and type(diff) is TensorDiff
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for TensorDelta"
    with pytest.raises(TypeError, match="^No constructor defined for TensorDelta$"):
        cls(value, shape=[1])
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert not gc.is_tracked(value) and not gc.is_tracked(diff)
    with pytest.raises(TypeError):
        weakref.ref(value)


def test_instances_from_equal_values_are_distinct(delta):
    diff, _ = delta
    first, second = diff.changes["w"], diff.changes["w"]
    assert first is not second and type(first) is type(second)
