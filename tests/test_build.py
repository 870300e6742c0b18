"""The two builds of one module: the fast one, and the plain one (`make build PLAIN=1`) that uses
the public C API only and is the fast one's reference."""
import subprocess
import sys
import sysconfig

import pytest

from conftest import EXTENSION, PLAIN, PUBLIC_EXPANSIONS, build_kind

def private_symbols():
    listed = subprocess.run(["nm", "-D", "--undefined-only", str(EXTENSION)], check=True,
                            capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listed.splitlines() if line.split()[-1].startswith("_Py")}


@pytest.mark.skipif(not PLAIN, reason="the plain build only")
def test_plain_build_uses_the_public_api_only():
    assert private_symbols() <= PUBLIC_EXPANSIONS.keys()


@pytest.mark.skipif(PLAIN, reason="the fast build only")
def test_fast_build_reads_the_interpreter_s_type_lookup():
    assert "_PyType_Lookup" in private_symbols()


# The fast paths are written for CPython 3.9 to 3.15 with the GIL, release and debug builds.
UNKNOWN_TO_THE_FAST_PATHS = (sys.version_info >= (3, 16)
                             or sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not UNKNOWN_TO_THE_FAST_PATHS,
                    reason="the fast paths are written for this interpreter")
def test_an_interpreter_the_fast_paths_do_not_know_gets_the_plain_build():
    assert build_kind(EXTENSION) == "plain"


def test_no_python_name_holds_the_build_kind(proc_conf):
    texts = [value for value in vars(proc_conf).values() if isinstance(value, str)]
    assert texts and not any("proc_conf build" in text for text in texts)
