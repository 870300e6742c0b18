"""The readers' shortcuts against what the real calls do under the same conditions.

A reader behaves as if it looked `g_cfg` and `DataType` up in the module's namespace, read the
members by attribute lookup, compared them with ==, looked `get` up on the parser and called it.
Wherever the readers take a shortcut around one of these, each case here sets up a condition
under which the real call can be seen to do something (run pending work inside `get`, show its
frames to an eval-frame function, call a hook that was added after a proof, compare a key, make
a dictionary, raise) and holds the reader to what the real call does: the expectation is always
worked out from the real call (`g_cfg.get(section, key)`, a plain dictionary lookup, attribute
lookup), never from what a shortcut gives. Cases that change the standard library's classes or
the interpreter's state run in fresh interpreters."""
import configparser
import gc
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from conftest import EXT_SUFFIX, entry_names

PREFIX = "src.preprocessor.proc_conf."
NATIVE = Path(__file__).resolve().parent / "native"
# Up to 3.11 the readers may answer without calling get.
SHORTCUT = sys.version_info < (3, 12)


@pytest.fixture
def module(proc_conf, bind_config):
    """The module, its whole namespace restored afterwards."""
    return proc_conf


@pytest.fixture(scope="session")
def hooks(tmp_path_factory):
    """The directory of tests/native/hooks.c built for the running interpreter."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if not compiler:
        pytest.skip("no C compiler to build the test helper with")
    directory = tmp_path_factory.mktemp("hooks")
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"],
         "-o", str(directory / ("hooks" + EXT_SUFFIX)), str(NATIVE / "hooks.c")],
        check=True, capture_output=True, text=True)
    return str(directory)


def error_of(thunk):
    try:
        thunk()
    except Exception as error:
        return type(error), str(error)
    return None


# ---- Work the interpreter runs between bytecodes ----------------------------------------------

# Each script defines `arm()`, which makes one kind of work pending without running bytecode, and
# `seen`, which collects the code names of the frames (innermost first) that the work ran in. The
# reader call follows arm() on the same native path (a map over calls), so nothing runs between
# the two; and likewise for the reference call of get.
PENDING = {
    "pending call": """
        import ctypes
        CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
        @CALLBACK
        def callback(argument):
            seen.append(names(sys._getframe(1)))
            return 0
        add = ctypes.pythonapi.Py_AddPendingCall
        add.argtypes = [CALLBACK, ctypes.c_void_p]
        arm = functools.partial(add, callback, None)
        """,
    "interrupt": """
        import ctypes, signal
        signal.signal(signal.SIGINT, lambda number, frame: seen.append(names(frame)))
        arm = ctypes.pythonapi.PyErr_SetInterrupt
        """,
    "signal": """
        import ctypes, signal
        signal.signal(signal.SIGUSR1, lambda number, frame: seen.append(names(frame)))
        # raise(3) with the GIL held: the C handler only marks the signal as tripped.
        arm = functools.partial(getattr(ctypes.PyDLL(None), "raise"), signal.SIGUSR1)
        """,
    "asynchronous exception": """
        import ctypes
        class Delivered(Exception):
            pass
        set_async = ctypes.pythonapi.PyThreadState_SetAsyncExc
        set_async.argtypes = [ctypes.c_ulong, ctypes.py_object]
        arm = functools.partial(set_async, threading.get_ident(), Delivered)
        def run(call):
            try:
                call()
            except Delivered as error:
                traceback, stack = error.__traceback__, []
                while traceback:  # outermost first, where frames go innermost first
                    stack.insert(0, traceback.tb_frame.f_code.co_name)
                    traceback = traceback.tb_next
                seen.append(stack)
        """,
    "request to drop the GIL": """
        main = threading.get_ident()
        def run(call):
            # Another thread asks for the GIL as the call starts: released from a lock by arm,
            # it asks while this thread keeps the GIL in native code for far longer than the
            # switch interval, so the request is pending when the call starts.
            global arm
            go = threading.Lock()
            go.acquire()
            def wait():
                go.acquire()
                seen.append(names(sys._current_frames()[main]))
            waiting = threading.Thread(target=wait)
            waiting.start()
            time.sleep(0.05)
            sys.setswitchinterval(1e-4)
            try:
                arm = functools.partial(list, map(operator.methodcaller("__call__"), [
                    go.release, functools.partial(sum, range(10 ** 7))]))
                call()
            finally:
                waiting.join(30)
                sys.setswitchinterval(0.005)
        """,
}

PENDING_SCRIPT = """
    import functools, operator, sys, threading, time
    from src.preprocessor import proc_conf as module
    seen, arm = [], None
    def names(frame):
        found = []
        while frame:
            found.append(frame.f_code.co_name)
            frame = frame.f_back
        return found
    def run(call):
        call()
    {setup}
    def inside_get(call):
        '''The frames from the innermost out to get in which the work ran; None outside get.'''
        del seen[:]
        run(lambda: list(map(operator.methodcaller("__call__"), [arm, call])))
        assert len(seen) == 1, seen
        stack = seen[0]
        return stack[:stack.index("get") + 1] if "get" in stack else None
    parser = module.g_cfg
    results = []
    for reader, section, key in [(module.get_database, "raw_file", "database"),
                                 (module.get_epoch, "train", "epoch"),
                                 (module.get_database, "raw_file", "database")]:
        direct = functools.partial(parser.get, section, key)
        results.append([inside_get(direct), inside_get(reader)])
    report(results)
"""


@pytest.mark.parametrize("setup", PENDING.values(), ids=PENDING)
def test_pending_work_runs_inside_get(install_tree, setup):
    """The work runs in the frames of get that it runs in when get is called directly."""
    script = PENDING_SCRIPT.replace("{setup}", textwrap.indent(textwrap.dedent(setup), " " * 4))
    results = install_tree.run(script).report
    for expected, actual in results:
        assert expected and expected[-1] == "get", expected
        assert actual == expected
