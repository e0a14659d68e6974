"""cmake --install puts the package where Debian's interpreter finds it, whatever the prefix."""
import os
import subprocess
import sys

import pytest


def interpreter_path():
    """The folders on this interpreter's sys.path without PYTHONPATH (the pinned one runs the tests)."""
    env = {"PATH": os.environ.get("PATH", "")}
    r = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"], env=env,
                       capture_output=True, check=True, cwd="/")
    return [p for p in r.stdout.decode().splitlines() if p]


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_installed_package_imports_from_the_prefix(tmp_path, prefix):
    """DESTDIR=D cmake --install --prefix P: the package lands in D plus a
    folder on python3's own sys.path, and imports from there alone."""
    cmake = os.environ.get("TROLVANE_CMAKE")
    build = os.environ.get("TROLVANE_BUILD_DIR")
    if not cmake or not build:
        pytest.skip("TROLVANE_CMAKE and TROLVANE_BUILD_DIR are not set")
    destdir = tmp_path / "dest"
    subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, capture_output=True,
                   env=dict(os.environ, DESTDIR=str(destdir)))
    found = sorted(p.parent.parent for p in destdir.rglob("trolvane/__init__.py"))
    assert len(found) == 1, found
    site = found[0]
    folder = "/" + str(site.relative_to(destdir))
    want = ("/usr/lib/python3/dist-packages" if prefix == "/usr" else
            "/usr/local/lib/python%d.%d/dist-packages" % sys.version_info[:2])
    assert folder == want
    assert folder in interpreter_path()
    names = sorted(os.listdir(site / "trolvane"))
    assert [n for n in names if n.startswith("_core.")], names
    for f in ("__init__.py", "__init__.pyi", "py.typed", "dask.py", "dask.pyi", "_copybook.py", "_errors.py"):
        assert f in names
    code = ("import trolvane, sys; print(trolvane.__file__, flush=True); "
            "sys.stdout.buffer.write(trolvane.convert(bytes.fromhex('C100123CC2C30DC4'), 4))")
    env = {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(site)}
    r = subprocess.run([sys.executable, "-c", code], cwd="/tmp", env=env, capture_output=True,
                       check=True)
    where, out = r.stdout.split(b"\n", 1)
    assert where.decode() == str(site / "trolvane" / "__init__.py")
    assert out == b"A+00123\nBC-0D\n"


def stub_names(path):
    """Top-level functions and classes of a stub, with their parameter names
    (methods too, as Class.method)."""
    import ast
    out = {}
    for node in ast.parse(open(path).read()).body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = [a.arg for a in node.args.args + node.args.kwonlyargs]
        elif isinstance(node, ast.ClassDef):
            out[node.name] = None
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    out[node.name + "." + item.name] = [a.arg for a in item.args.args + item.args.kwonlyargs]
    return out


def test_stubs_match_the_package():
    """Every name of trolvane and trolvane.dask is in its .pyi, with the same parameters."""
    import inspect
    import trolvane
    import trolvane.dask
    for module, exported in ((trolvane, trolvane.__all__),
                             (trolvane.dask, ["read_copybook", "convert_files", "ConvertResult"])):
        stub = stub_names(module.__file__.replace(".py", ".pyi"))
        for name in exported:
            assert name in stub, (module.__name__, name)
        for name, params in stub.items():
            obj = module
            for part in name.split("."):
                obj = getattr(obj, part)
            if params is None:
                continue
            if isinstance(obj, property):
                continue
            try:
                actual = list(inspect.signature(obj).parameters)
            except ValueError:  # a compiled function: its docstring's first line
                first = obj.__doc__.splitlines()[0]
                actual = [p.split("=")[0].strip() for p in first[first.index("(") + 1:first.index(")")].split(",")]
            if params and params[0] in ("self", "cls"):
                params = params[1:]
            actual = [p for p in actual if p not in ("self", "cls", "options", "compute_options")]
            params = [p for p in params if p not in ("options", "compute_options")]
            assert actual == params, (module.__name__, name, actual, params)
