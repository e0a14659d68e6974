"""Shared by the package's tests: where the built programs and the sources are."""
import os
import subprocess

import pytest

SOURCE_DIR = os.environ.get("TROLVANE_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture(scope="session")
def program():
    """The built trolvane command (TROLVANE_PROGRAM, set by ctest)."""
    path = os.environ.get("TROLVANE_PROGRAM")
    if not path:
        pytest.skip("TROLVANE_PROGRAM is not set")
    return path


def run_program(program, folder, args):
    """Runs the command in folder; returns (status, standard output as text)."""
    r = subprocess.run([program] + list(args), cwd=folder, capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode()
