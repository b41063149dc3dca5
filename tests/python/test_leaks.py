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


def run(function, args, kwargs):
    for _ in range(ITERATIONS):
        try:
            function(*args, **kwargs)
        except (TypeError, OSError, OverflowError, RuntimeError):
            pass


def test_repeated_calls_do_not_grow_memory(tmp_path):
    from conftest import build_patch, entry

    patch_bytes = build_patch({"w": entry("F32", [4096], BLOB, compression=None)})
    patch_path = tmp_path / "p.tpatch"
    patch_path.write_bytes(patch_bytes)
    cases = make_cases(patch_bytes, str(patch_path), str(tmp_path / "missing.tpatch"))

    failures = []
    for name, function, args, kwargs in cases:
        owner = getattr(function, "__self__", None)
        watched = [Patch, TensorDiff, *args, *kwargs.values()] + ([owner] if isinstance(owner, Patch) else [])
        run(function, args, kwargs)  # warm up caches and allocator pools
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
