"""The exported functions as the standard library's tools see them: inspect, pydoc and help,
functools.wraps, unittest.mock, pickle, copy, weakref and binding as methods."""
import copy
import functools
import inspect
import io
import pickle
import pydoc
import re
import sys
import weakref
from unittest import mock

import pytest

from conftest import FUNCTION_NAMES, READER_NAMES

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture(scope="module")
def functions(proc_conf):
    return {name: getattr(proc_conf, name) for name in FUNCTION_NAMES}


@pytest.fixture(scope="module")
def readers(proc_conf):
    return {name: getattr(proc_conf, name) for name in READER_NAMES}


def test_every_function_is_a_routine_of_the_module(proc_conf, functions):
    for function in functions.values():
        assert inspect.isroutine(function)
        assert inspect.getmodule(function) is proc_conf


def test_repr_names_the_function(functions):
    for name, function in functions.items():
        assert repr(function) == f"<function {name} at {id(function):#x}>"


def signature_line(name, proc_conf):
    return {
        "get_result_path": f"get_result_path(data_type={proc_conf.DataType.Q!r})",
        "get_model_save_path": "get_model_save_path(replace_query=True)",
    }.get(name, f"{name}()")


def test_pydoc_lists_every_function_with_its_signature(proc_conf, functions):
    text = pydoc.render_doc(proc_conf, renderer=pydoc.plaintext)
    listed = re.search(r"^FUNCTIONS\n(.*?)^\S", text, re.M | re.S).group(1)
    lines = [line.strip() for line in listed.splitlines() if line.strip()]
    assert lines == sorted(signature_line(name, proc_conf) for name in functions)


@pytest.mark.parametrize("name", ["get_gamma", "get_result_path", "get_model_save_path"])
def test_help_shows_the_module_and_signature(proc_conf, name):
    output = io.StringIO()
    pydoc.Helper(output=output).help(getattr(proc_conf, name))
    # pydoc names only the type of a routine that is no Python def; the declaration names it.
    # From 3.14 on it calls every such routine that binds, as these do, a method descriptor.
    kind = "method descriptor " + name if sys.version_info >= (3, 14) else "function"
    assert output.getvalue() == (
        "Help on %s in module src.preprocessor.proc_conf:\n\n%s\n\n"
        % (kind, signature_line(name, proc_conf)))


def test_functools_wraps_copies_the_identity(functions):
    for name, function in functions.items():
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)

        assert (wrapper.__name__, wrapper.__qualname__) == (name, name)
        assert wrapper.__module__ == "src.preprocessor.proc_conf"
        assert wrapper.__doc__ is None
        assert wrapper.__wrapped__ is function
        assert inspect.signature(wrapper) == inspect.signature(function)


def test_patching_g_cfg_redirects_every_reader_and_restores(proc_conf, readers):
    original = proc_conf.g_cfg
    shipped = {name: reader() for name, reader in readers.items()}
    fake = mock.Mock(spec_set=["get"])
    fake.get.return_value = "7"
    with mock.patch.object(proc_conf, "g_cfg", fake):
        redirected = {name: reader() for name, reader in readers.items()}
    assert proc_conf.g_cfg is original
    assert {name: reader() for name, reader in readers.items()} == shipped
    assert set(redirected.values()) == {"7", 7, 7.0, ("7", "7")}
    # Each scalar and selector asks once, each time window twice: always (section, key).
    assert fake.get.call_count == len(readers) + 2
    for call in fake.get.call_args_list:
        assert not call.kwargs and [type(argument) for argument in call.args] == [str, str]


def test_pickle_and_copy_give_back_the_same_function(functions):
    for function in functions.values():
        for protocol in PROTOCOLS:
            assert pickle.loads(pickle.dumps(function, protocol)) is function
        assert copy.copy(function) is function
        assert copy.deepcopy({"reader": function})["reader"] is function
        assert weakref.ref(function)() is function


def test_data_type_members_survive_pickle(proc_conf):
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(proc_conf.DataType, protocol)) is proc_conf.DataType
        for member in proc_conf.DataType:
            assert pickle.loads(pickle.dumps(member, protocol)) is member


@pytest.fixture
def holder(proc_conf):
    """A class whose attributes are exported functions, bound as a Python def would be."""
    class Holder:
        gamma = proc_conf.get_gamma
        model_save_path = proc_conf.get_model_save_path
        static_gamma = staticmethod(proc_conf.get_gamma)

    return Holder


def test_binding_as_a_method_passes_the_instance(proc_conf, holder):
    instance = holder()
    bound = instance.gamma
    assert (bound.__func__, bound.__self__) == (proc_conf.get_gamma, instance)
    with pytest.raises(TypeError) as caught:
        instance.gamma()
    assert str(caught.value) == "get_gamma() takes no arguments (1 given)"
    # The instance becomes the flag, so its truth value chooses the key.
    assert instance.model_save_path() == proc_conf.get_model_save_path(True)
    holder.__bool__ = lambda self: False
    assert instance.model_save_path() == proc_conf.get_model_save_path(False)


def test_class_access_and_staticmethod_do_not_bind(proc_conf, holder):
    assert holder.gamma is proc_conf.get_gamma
    assert holder.gamma() == holder().static_gamma() == proc_conf.get_gamma()
    assert proc_conf.get_gamma.__get__(None, holder) is proc_conf.get_gamma
