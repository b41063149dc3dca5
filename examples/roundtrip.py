"""Round trip of a small model update: write two checkpoints, record the
change between them as a patch (on disk and in memory), look inside it,
apply it to the old checkpoint and check that the new tensors come back
bit for bit."""

import os
import sys
import tempfile

import numpy as np
from safetensors.numpy import save_file

import weftpatch

# The element-type texts the apply functions report for the numpy types used here.
DTYPE_TEXT = {np.float32: "F32", np.float64: "F64", np.int64: "I64", np.uint8: "U8", np.int32: "I32"}


def make_checkpoints(directory):
    rng = np.random.default_rng(2024)
    origin = {
        "embed.weight": rng.standard_normal((512, 64)).astype(np.float32),
        "layer0.weight": rng.standard_normal((64, 64)).astype(np.float32),
        "layer0.bias": rng.standard_normal(64).astype(np.float64),
        "layer1.weight": rng.standard_normal((64, 64)).astype(np.float32),
        "vocab.ids": np.arange(512, dtype=np.int64),
        "frozen.mask": rng.integers(0, 256, 1024).astype(np.uint8),
    }
    dest = dict(origin)
    # A fine-tuning step: every weight of one layer moved a little...
    dest["layer0.weight"] = origin["layer0.weight"] + np.float32(1e-3) * rng.standard_normal((64, 64)).astype(np.float32)
    dest["layer0.bias"] = origin["layer0.bias"] * 1.0001
    # ...a few rows of the embedding were retrained...
    embed = origin["embed.weight"].copy()
    embed[[3, 97, 400]] += np.float32(0.05)
    dest["embed.weight"] = embed
    # ...the vocabulary grew, and a new head appeared.
    dest["vocab.ids"] = np.arange(520, dtype=np.int64)
    dest["head.weight"] = rng.standard_normal((64, 10)).astype(np.float32)

    origin_path = os.path.join(directory, "origin.safetensors")
    dest_path = os.path.join(directory, "dest.safetensors")
    save_file(origin, origin_path)
    save_file(dest, dest_path)
    return origin_path, dest_path, origin, dest


def expected_tensors(origin, dest):
    merged = dict(origin)
    merged.update(dest)
    return {name: (DTYPE_TEXT[a.dtype.type], list(a.shape), a.tobytes()) for name, a in merged.items()}


def as_dict(records):
    return {name: (dtype_str, shape, data) for name, dtype_str, shape, data in records}


def main():
    with tempfile.TemporaryDirectory() as directory:
        origin_path, dest_path, origin, dest = make_checkpoints(directory)
        size = os.path.getsize(origin_path)
        print(f"origin checkpoint: {len(origin)} tensors, {size} bytes")
        print(f"dest checkpoint:   {len(dest)} tensors, {os.path.getsize(dest_path)} bytes")

        diff = weftpatch.resolve_diff(origin_path, dest_path)
        print(f"diff: {len(diff.changes)} changed or new tensors: {', '.join(sorted(diff.changes))}")

        patch_path = os.path.join(directory, "update.tpatch")
        weftpatch.resolve_diff_and_write_patch(origin_path, dest_path, patch_path)
        patch = weftpatch.create_patch(origin_path, dest_path)
        patch_bytes = patch.to_bytes()
        print(f"patch file: {os.path.getsize(patch_path)} bytes; in-memory patch: {len(patch_bytes)} bytes "
              f"({100.0 * len(patch_bytes) / size:.1f}% of the origin)")

        origin_hash, dest_hash, metadata_len, data_offset, names = patch.inspect()
        print(f"header: origin {origin_hash[:12]}..., dest {dest_hash[:12]}..., index {metadata_len} bytes at {data_offset}")
        for name, dtype_str, shape, data, is_delta in sorted(weftpatch.read_all_patches(patch_path)):
            print(f"  entry {name}: {dtype_str} {shape}, {len(data)} bytes in its stored encoding")

        from_file = as_dict(weftpatch.apply_patch_from_files(origin_path, patch_path))
        from_bytes = as_dict(weftpatch.apply_patch_from_bytes(origin_path, patch_bytes))
        want = expected_tensors(origin, dest)
        ok = from_file == want and from_bytes == want
        print(f"applied: {len(from_file)} tensors rebuilt from the file, {len(from_bytes)} from memory; "
              f"{'all equal to the destination' if ok else 'MISMATCH with the destination'}")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
