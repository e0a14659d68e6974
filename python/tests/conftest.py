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


def other_thread_steps_during(fn):
    """How many steps another Python thread made while fn() ran in this one.
    The other thread gives up the GIL after every step, and the switch
    interval is made long before it starts, so it can step only while fn has
    released the GIL: 0 when fn holds it all along (and takes under 30 s)."""
    import sys
    import threading
    import time
    steps = [0]
    stop = threading.Event()

    def stepper():
        while not stop.is_set():
            steps[0] += 1
            time.sleep(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(30)
    t = threading.Thread(target=stepper)
    t.start()
    try:
        before = steps[0]
        fn()
        after = steps[0]
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    return after - before
