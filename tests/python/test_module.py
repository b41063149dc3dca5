import importlib
import subprocess
import sys
import textwrap

import pytest

import weftpatch

REGISTRATION_ORDER = [
    "resolve_diff", "resolve_diff_and_write_patch", "create_patch", "available_patches",
    "inspect_patch_file", "inspect_patch_bytes", "read_patch", "read_all_patches",
    "read_all_patches_bytes", "apply_patch_from_files", "apply_patch_from_bytes",
    "TensorDiff", "Patch",
]
FUNCTIONS = REGISTRATION_ORDER[:11]


def test_all_lists_registered_names_in_order_once():
    assert weftpatch.__all__ == REGISTRATION_ORDER
    assert all(hasattr(weftpatch, name) for name in weftpatch.__all__)


def test_module_doc_and_hidden_delta_class():
    assert weftpatch.__doc__ == "Main Python module"
    assert not hasattr(weftpatch, "TensorDelta")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    function = getattr(weftpatch, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "weftpatch"
    assert function.__name__ == name
    assert function.__self__ is weftpatch
    assert function.__text_signature__.startswith("(")
    assert function.__doc__ and not function.__doc__.endswith("\n")


SIGNATURES = {
    "resolve_diff": "(path_origin, path_dest)",
    "resolve_diff_and_write_patch": "(path_origin=..., path_dest=..., out_patch=..., allow_lossy=False)",
    "create_patch": "(path_origin, path_dest)",
    "available_patches": "(path)",
    "inspect_patch_file": "(path)",
    "inspect_patch_bytes": "(data)",
    "read_patch": "(path, name)",
    "read_all_patches": "(path)",
    "read_all_patches_bytes": "(data)",
    "apply_patch_from_files": "(origin_path, patch_path)",
    "apply_patch_from_bytes": "(origin_path, patch_bytes)",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_text_signatures(name):
    assert getattr(weftpatch, name).__text_signature__ == SIGNATURES[name]


@pytest.mark.parametrize("name, first_line, last_line", [
    ("resolve_diff", "Compute a tensor-level diff between two safetensors files.",
     "- TensorDiff describing changed / new tensors between origin and dest"),
    ("resolve_diff_and_write_patch",
     "Compute a patch file that transforms `path_origin` -> `path_dest` and write",
     "disabled; set True to allow lossy quantization for higher compression."),
    ("create_patch", "Create a Patch by computing the diff between two safetensor files and",
     "Create an in-memory `Patch` by diffing two safetensors files. Equivalent to running "
     "resolve_diff_and_write_patch on disk and returning the produced patch bytes as a `Patch` object. "
     "Defaults to lossless compression choices (allow_lossy=False)."),
    ("read_all_patches", "Read all patches and payloads from a patch file. Returns a list of tuples:",
     "Read all patches from a patch file and return a list of tuples "
     "(name, dtype_str, shape, data_bytes, is_delta)"),
    ("apply_patch_from_files", "Apply a patch file to an origin safetensors file and return the resulting",
     "Apply a patch file to an origin safetensors file and return reconstructed tensors. Auto-decodes "
     "residual/sparse/quant payloads where possible (origin bytes are used to reconstruct deltas). "
     "Returns a list of tuples: (name, dtype_str, shape, data_bytes)."),
    ("apply_patch_from_bytes", "Apply a patch provided as bytes to an origin safetensors file and return",
     "Apply a patch (provided as bytes) to an origin safetensors file and return reconstructed tensors. "
     "Auto-decodes deltas where possible and returns a list of tuples (name, dtype_str, shape, data_bytes)."),
    ("available_patches", "List available patch names inside a patch file.",
     "List available patch names inside a patch file."),
    ("inspect_patch_file", "Inspect basic header information and available patch names for a patch file",
     "Inspect a patch file and return header info and available patch names. "
     "Returns (origin_hash, dest_hash, metadata_len, data_offset, [patch names])"),
    ("inspect_patch_bytes", "Inspect a patch stored in-memory as bytes",
     "Inspect patch bytes in-memory and return header info and available patch names."),
    ("read_patch", "Read a single patch from a patch file.",
     "Read a single patch from a patch file. Returns (dtype_str, shape, data_bytes, is_delta)"),
    ("read_all_patches_bytes", "Read all patches and payloads from in-memory patch bytes",
     "Read all patch entries from in-memory patch bytes. "
     "Returns a list of tuples: (name, dtype_str, shape, data_bytes, is_delta)"),
])
def test_docstring_bodies(name, first_line, last_line):
    lines = getattr(weftpatch, name).__doc__.split("\n")
    assert (lines[0], lines[-1]) == (first_line, last_line)
    assert lines.count("") == DOC_EMPTY_LINES[name]


# Empty lines inside each docstring body.
DOC_EMPTY_LINES = {
    "resolve_diff": 4, "resolve_diff_and_write_patch": 2, "create_patch": 1, "available_patches": 0,
    "inspect_patch_file": 1, "inspect_patch_bytes": 0, "read_patch": 1, "read_all_patches": 0,
    "read_all_patches_bytes": 1, "apply_patch_from_files": 1, "apply_patch_from_bytes": 1,
}


def test_write_patch_docstring_keeps_its_aligned_signature():
    lines = weftpatch.resolve_diff_and_write_patch.__doc__.split("\n")
    assert lines[3] == 'Signature: resolve_diff_and_write_patch(path_origin: str = "origin.safetensor",'
    assert lines[4:7] == [" " * 42 + 'path_dest: str = "dest.safetensor",',
                          " " * 42 + 'out_patch: str = "diff.tpatch",',
                          " " * 42 + "allow_lossy: bool = False)"]


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("weftpatch")
    try:
        again = importlib.import_module("weftpatch")
        assert again is first
        assert again.Patch is first.Patch
    finally:
        sys.modules["weftpatch"] = first


def test_second_interpreter_is_refused():
    code = textwrap.dedent("""
        import weftpatch
        try:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
        except ImportError:  # newer interpreters; "legacy" allows single-phase modules
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
        try:
            result = interpreters.run_string(interp, "import weftpatch")
        except Exception as e:
            print("REFUSED", type(e).__name__, e)
        else:
            print("REFUSED" if result else "ACCEPTED", result)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "REFUSED" in result.stdout, result.stdout + result.stderr
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout
