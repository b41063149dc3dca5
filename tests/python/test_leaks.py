"""Ten thousand calls of each callable, failing ones included, must not grow
the process: no leaked references, objects or native buffers."""

import gc
import os
import sys

import pytest

import weftpatch
from weftpatch import Patch, TensorDiff

ITERATIONS = 10_000
PAGE = os.sysconf("SC_PAGE_SIZE")
# Big enough that leaking it on every call would be unmistakable.
BLOB = bytes(range(256)) * 64  # 16 KiB
SMALL_LIST = list(range(200))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def diff_cases(tmp_path, checkpoint, missing_path):
    """Cases for the diff, create and apply functions that are registered."""
    np = pytest.importorskip("numpy")
    origin = checkpoint({"w": np.zeros(1024, dtype=np.float32), "keep": np.arange(64, dtype=np.int64)})
    dest = checkpoint({"w": np.linspace(0, 1, 1024, dtype=np.float32), "new": np.ones(8, dtype=np.uint8)})
    out = str(tmp_path / "out.tpatch")
    cases = []
    if hasattr(weftpatch, "resolve_diff"):
        diff = weftpatch.resolve_diff(origin, dest)
        cases += [("resolve_diff", weftpatch.resolve_diff, (origin, dest), {}),
                  ("resolve_diff(missing)", weftpatch.resolve_diff, (missing_path, dest), {}),
                  ("resolve_diff(bytes)", weftpatch.resolve_diff, (origin.encode(), dest), {}),
                  ("TensorDiff.changes", lambda: diff.changes, (), {}),
                  ("TensorDiff.metadata=", lambda: setattr(diff, "metadata", {"k": "v"}), (), {}),
                  ("TensorDiff.metadata=bad", lambda: setattr(diff, "metadata", {"k": 1}), (), {})]
    if hasattr(weftpatch, "resolve_diff_and_write_patch"):
        function = weftpatch.resolve_diff_and_write_patch
        cases += [("resolve_diff_and_write_patch", function, (origin, dest, out), {}),
                  ("resolve_diff_and_write_patch(missing)", function, (origin, missing_path, out), {}),
                  ("resolve_diff_and_write_patch(lossy int)", function, (origin, dest, out, 1), {})]
        function(origin, dest, out)
        with open(out, "rb") as f:
            patch_bytes = f.read()
        for name, args in (("apply_patch_from_files", (origin, out)),
                           ("apply_patch_from_bytes", (origin, patch_bytes))):
            if hasattr(weftpatch, name):
                function = getattr(weftpatch, name)
                cases += [(name, function, args, {}),
                          (name + "(missing)", function, (missing_path, args[1]), {})]
    if hasattr(weftpatch, "create_patch"):
        cases += [("create_patch", weftpatch.create_patch, (origin, dest), {}),
                  ("create_patch(missing)", weftpatch.create_patch, (missing_path, dest), {})]
    return cases


def make_cases(patch_bytes, patch_path, missing_path):
    """(id, callable, args, kwargs); each callable either returns or raises."""
    patch = Patch(patch_bytes)
    cases = [
        ("Patch(bytes)", Patch, (BLOB,), {}),
        ("Patch(list)", Patch, (SMALL_LIST,), {}),
        ("Patch(str)", Patch, ("text",), {}),
        ("Patch(overflow)", Patch, ([1, 2, 999],), {}),
        ("Patch(binding)", Patch, (), {"nope": BLOB}),
        ("Patch.from_bytes", Patch.from_bytes, (), {"data": bytearray(BLOB)}),
        ("Patch.from_bytes(float)", Patch.from_bytes, ([1.5],), {}),
        ("Patch.to_bytes", patch.to_bytes, (), {}),
        ("TensorDiff()", TensorDiff, (BLOB,), {}),
    ]
    if hasattr(patch, "inspect"):
        cases += [("Patch.inspect", patch.inspect, (), {}),
                  ("Patch.inspect(bad)", Patch(BLOB).inspect, (), {})]
    one_path = [("inspect_patch_file", patch_path), ("available_patches", patch_path),
                ("read_all_patches", patch_path)]
    for name, path in one_path:
        if hasattr(weftpatch, name):
            function = getattr(weftpatch, name)
            cases += [(name, function, (path,), {}),
                      (name + "(missing)", function, (missing_path,), {}),
                      (name + "(bytes path)", function, (path.encode(),), {})]
    for name in ("inspect_patch_bytes", "read_all_patches_bytes"):
        if hasattr(weftpatch, name):
            function = getattr(weftpatch, name)
            cases += [(name, function, (patch_bytes,), {}),
                      (name + "(bad)", function, (BLOB,), {}),
                      (name + "(str)", function, ("x",), {})]
    if hasattr(weftpatch, "read_patch"):
        cases += [("read_patch", weftpatch.read_patch, (patch_path, "w"), {}),
                  ("read_patch(unknown)", weftpatch.read_patch, (patch_path, "nope"), {}),
                  ("read_patch(name type)", weftpatch.read_patch, (patch_path, 3), {})]
    return cases


def run(function, args, kwargs, iterations=ITERATIONS):
    for _ in range(iterations):
        try:
            function(*args, **kwargs)
        except (TypeError, OSError, OverflowError, RuntimeError):
            pass


def test_repeated_calls_do_not_grow_memory(tmp_path, checkpoint):
    from conftest import build_patch, entry

    patch_bytes = build_patch({"w": entry("F32", [4096], BLOB, compression=None)})
    patch_path = tmp_path / "p.tpatch"
    patch_path.write_bytes(patch_bytes)
    missing = str(tmp_path / "missing")
    cases = make_cases(patch_bytes, str(patch_path), missing) + diff_cases(tmp_path, checkpoint, missing)

    failures = []
    for name, function, args, kwargs in cases:
        owner = getattr(function, "__self__", None)
        watched = [Patch, TensorDiff, *args, *kwargs.values()] + ([owner] if isinstance(owner, Patch) else [])
        run(function, args, kwargs, ITERATIONS // 10)  # warm up caches and allocator pools
        gc.collect()
        refs_before = [sys.getrefcount(obj) for obj in watched]
        rss_before = rss_bytes()
        run(function, args, kwargs)
        gc.collect()
        refs_after = [sys.getrefcount(obj) for obj in watched]
        growth = rss_bytes() - rss_before
        if refs_after != refs_before:
            failures.append(f"{name}: reference counts {refs_before} -> {refs_after}")
        if growth > 8 * 1024 * 1024:
            failures.append(f"{name}: resident memory grew by {growth} bytes")
    assert not failures, "\n".join(failures)
