"""cmake --install puts the package where Debian's interpreter finds it under the prefix."""
import os
import subprocess
import sys

import pytest


def test_installed_package_imports_from_the_prefix(tmp_path):
    cmake = os.environ.get("TROLVANE_CMAKE")
    build = os.environ.get("TROLVANE_BUILD_DIR")
    if not cmake or not build:
        pytest.skip("TROLVANE_CMAKE and TROLVANE_BUILD_DIR are not set")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    names = sorted(os.listdir(site / "trolvane"))
    assert [n for n in names if n.startswith("_core.")], names
    for f in ("__init__.py", "__init__.pyi", "py.typed", "dask.py", "_copybook.py", "_errors.py"):
        assert f in names
    code = ("import trolvane, sys; print(trolvane.__file__, flush=True); "
            "sys.stdout.buffer.write(trolvane.convert(bytes.fromhex('C100123CC2C30DC4'), 4))")
    env = {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(site)}
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                       check=True)
    where, out = r.stdout.split(b"\n", 1)
    assert where.decode() == str(site / "trolvane" / "__init__.py")
    assert out == b"A+00123\nBC-0D\n"
