"""Calling conventions of the exported functions: argument errors, attributes, traceback entries."""
import builtins
import configparser
import ctypes
import inspect
import traceback

import pytest

from conftest import FUNCTION_NAMES, MODULE
from readers_table import EXPECTED

MV = object()  # stands for DataType.MV, which exists only once the module is imported

# Reaches the call slot with any keyword mapping, also one that Python's own `**` would refuse.
_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.restype = ctypes.py_object
_PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class Key(str):
    pass


def call(function, args, kwargs):
    if all(isinstance(key, str) for key in kwargs):
        return function(*args, **kwargs)
    return _PyObject_Call(function, tuple(args), dict(kwargs))


def resolve(proc_conf, values):
    return [proc_conf.DataType.MV if value is MV else value for value in values]


def entries(raised):
    """(file name, code name) of every traceback entry, the test's own first."""
    return [(entry.filename, entry.name) for entry in traceback.extract_tb(raised.value.__traceback__)]


ARGUMENT_ERRORS = [
    # function, positional arguments, keyword mapping, message
    ("get_gamma", (1,), {}, "get_gamma() takes no arguments (1 given)"),
    ("get_gamma", (1, 2), {}, "get_gamma() takes no arguments (2 given)"),
    ("get_gamma", (), {"x": 1}, "get_gamma() takes no keyword arguments"),
    ("get_gamma", (1,), {"x": 1}, "get_gamma() takes no keyword arguments"),
    ("get_gamma", (), {1: 2}, "get_gamma() takes no keyword arguments"),
    ("get_result_path", (MV, MV), {}, "get_result_path() takes at most 1 positional argument (2 given)"),
    ("get_result_path", (1, 2), {"data_type": MV},
     "get_result_path() takes at most 1 positional argument (2 given)"),
    ("get_result_path", (1, 2), {1: 2}, "get_result_path() takes at most 1 positional argument (2 given)"),
    ("get_result_path", (1, 2, 3), {}, "get_result_path() takes at most 1 positional argument (3 given)"),
    ("get_result_path", (), {"x": 1}, "get_result_path() got an unexpected keyword argument 'x'"),
    ("get_result_path", (MV,), {"data_type": MV},
     "get_result_path() got multiple values for keyword argument 'data_type'"),
    ("get_result_path", (), {1: 2, "x": 1}, "get_result_path() keywords must be strings"),
    ("get_result_path", (), {"x": 1, 1: 2}, "get_result_path() got an unexpected keyword argument 'x'"),
    ("get_result_path", (), {"data_type": MV, "x": 1},
     "get_result_path() got an unexpected keyword argument 'x'"),
    ("get_result_path", (), {"data_type": MV, 1: 2}, "get_result_path() keywords must be strings"),
    ("get_result_path", (MV,), {1: 2}, "get_result_path() keywords must be strings"),
    ("get_result_path", (MV,), {"x": 1, "data_type": MV},
     "get_result_path() got an unexpected keyword argument 'x'"),
    ("get_model_save_path", (True, False), {},
     "get_model_save_path() takes at most 1 positional argument (2 given)"),
    ("get_model_save_path", (), {"x": 1}, "get_model_save_path() got an unexpected keyword argument 'x'"),
    ("get_model_save_path", (False,), {"replace_query": True},
     "get_model_save_path() got multiple values for keyword argument 'replace_query'"),
    ("get_model_save_path", (), {"replace_query": True, "replace_Query": True},
     "get_model_save_path() got an unexpected keyword argument 'replace_Query'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors(proc_conf, name, args, kwargs, message):
    function = getattr(proc_conf, name)
    kwargs = dict(zip(kwargs, resolve(proc_conf, kwargs.values())))
    with pytest.raises(TypeError) as raised:
        call(function, resolve(proc_conf, args), kwargs)
    assert type(raised.value) is TypeError and str(raised.value) == message
    names = [code_name for _, code_name in entries(raised)]
    after_caller = names[names.index(call.__name__) + 1:]
    assert after_caller == ([] if name == "get_gamma" else [f"{MODULE}.{name}"])


ACCEPTED_CALLS = [
    # function, positional arguments, keyword mapping, (section, key) of the result
    ("get_gamma", (), {}, ("rl", "gamma")),
    ("get_result_path", (), {}, ("csv", "query_csv")),
    ("get_result_path", (MV,), {}, ("csv", "mv_csv")),
    ("get_result_path", (), {"data_type": MV}, ("csv", "mv_csv")),
    ("get_result_path", (), {"".join(["data", "_type"]): MV}, ("csv", "mv_csv")),
    ("get_result_path", (), {Key("data_type"): MV}, ("csv", "mv_csv")),
    ("get_model_save_path", (), {}, ("train", "model_save_path_q_mv")),
    ("get_model_save_path", (False,), {}, ("train", "model_save_path_q")),
    ("get_model_save_path", (), {"replace_query": False}, ("train", "model_save_path_q")),
]


@pytest.mark.parametrize("through_c", [False, True], ids=["python", "PyObject_Call"])
@pytest.mark.parametrize("name, args, kwargs, setting", ACCEPTED_CALLS)
def test_accepted_calls(proc_conf, name, args, kwargs, setting, through_c):
    function = getattr(proc_conf, name)
    kwargs = dict(zip(kwargs, resolve(proc_conf, kwargs.values())))
    args = resolve(proc_conf, args)
    result = _PyObject_Call(function, tuple(args), kwargs) if through_c else call(function, args, kwargs)
    expected = proc_conf.g_cfg.get(*setting)
    assert result == (float(expected) if name == "get_gamma" else expected)


# ---- Traceback entries --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("get_filter_ratio", (), configparser.NoOptionError),
        ("get_result_path", (), configparser.NoSectionError),
        ("get_model_save_path", (False,), configparser.NoSectionError),
    ],
)
def test_body_error_entry_stands_between_caller_and_parser(proc_conf, bind_config, name, args, error):
    bind_config("[mv_selection]\nquery_ratio = 1\n")
    with pytest.raises(error) as raised:
        getattr(proc_conf, name)(*args)
    (caller_file, _), (_, own), *callees = entries(raised)
    assert caller_file == __file__
    assert own == f"{MODULE}.{name}"
    assert callees and all(filename == configparser.__file__ for filename, _ in callees)
    assert raised.value.__traceback__.tb_next.tb_frame.f_globals is proc_conf.__dict__


def unconvertible_gamma(proc_conf, bind_config):
    bind_config("[rl]\ngamma = high\n")


def no_parser(proc_conf, bind_config):
    bind_config("")
    del proc_conf.g_cfg


@pytest.mark.parametrize(
    "break_module, error, message",
    [
        (unconvertible_gamma, ValueError, "could not convert string to float: 'high'"),
        (no_parser, NameError, "name 'g_cfg' is not defined"),
    ],
)
def test_body_error_without_callee_frames_has_one_entry(
    proc_conf, bind_config, break_module, error, message
):
    break_module(proc_conf, bind_config)
    with pytest.raises(error) as raised:
        proc_conf.get_gamma()
    assert str(raised.value) == message
    assert [name for _, name in entries(raised)][1:] == [f"{MODULE}.get_gamma"]
    assert raised.value.__traceback__.tb_next.tb_frame.f_globals is proc_conf.__dict__


def test_entry_frame_has_no_locals_of_its_own(proc_conf, bind_config):
    """Like a function's frame, not the module's: capturing locals shows none for the entry."""
    no_parser(proc_conf, bind_config)
    with pytest.raises(NameError) as raised:
        proc_conf.get_gamma()
    frame = raised.value.__traceback__.tb_next.tb_frame
    assert frame.f_code.co_name == f"{MODULE}.get_gamma" and dict(frame.f_locals) == {}
    summary = traceback.TracebackException.from_exception(raised.value, capture_locals=True)
    assert summary.stack[-1].name == f"{MODULE}.get_gamma" and not summary.stack[-1].locals


def test_entry_frame_resolves_names_in_the_interpreter_s_builtins(proc_conf, bind_config):
    """A post-mortem debugger evaluates there as in any frame of the module's code."""
    no_parser(proc_conf, bind_config)
    with pytest.raises(NameError) as raised:
        proc_conf.get_gamma()
    frame = raised.value.__traceback__.tb_next.tb_frame
    assert frame.f_builtins is vars(builtins)
    assert eval("len([1, 2])", frame.f_globals, frame.f_locals) == 2


def test_entry_codes_are_made_at_import(install_tree):
    """A failing call makes no code object: an audit hook refusing them removes no entry."""
    result = install_tree.run(
        f"""
        import sys
        from {MODULE.rsplit('.', 1)[0]} import proc_conf
        def refuse(event, args):
            if event == "code.__new__":
                raise RuntimeError("no code objects")
        sys.addaudithook(refuse)
        del proc_conf.g_cfg
        names = []
        for _ in range(2):
            try:
                proc_conf.get_gamma()
            except NameError as error:
                names.append(error.__traceback__.tb_next.tb_frame.f_code.co_name)
        report(names)
        """
    )
    assert result.report == [f"{MODULE}.get_gamma"] * 2


def test_the_import_audits_each_code_it_derives(install_tree):
    """An audit hook sees one `code.__new__` for each code the import derives from another, in
    binding order, with that code's fields: the entry template, then each function's code where
    it has variables and its entry's code."""
    result = install_tree.run(
        f"""
        import inspect, sys
        events = []
        def record(event, args):
            if event == "code.__new__" and args[1] == "<proc_conf>":
                events.append(list(map(repr, args)))
        sys.addaudithook(record)
        from {MODULE.rsplit('.', 1)[0]} import proc_conf
        del proc_conf.g_cfg
        try:
            proc_conf.get_gamma()
        except NameError as error:
            entry = error.__traceback__.tb_next.tb_frame.f_code
        def fields(code, name, flags):
            return list(map(repr, [code.co_code, code.co_filename, name, code.co_argcount,
                                   code.co_posonlyargcount, code.co_kwonlyargcount,
                                   code.co_nlocals, code.co_stacksize, flags]))
        expected = [fields(entry, "{MODULE}", inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS)]
        for name in {FUNCTION_NAMES!r}:
            code = getattr(proc_conf, name).__code__
            if code.co_varnames:
                expected.append(fields(code, name, code.co_flags))
            expected.append(fields(entry, "{MODULE}." + name, entry.co_flags))
        report([events, expected])
        """
    )
    seen, expected = result.report
    assert seen == expected


def test_argument_error_entry_frame_has_module_globals(proc_conf):
    with pytest.raises(TypeError) as raised:
        proc_conf.get_result_path(1, 2)
    assert raised.value.__traceback__.tb_next.tb_frame.f_globals is proc_conf.__dict__
    assert raised.value.__traceback__.tb_next.tb_next is None


# ---- Attributes ---------------------------------------------------------------------------------

PARAMETERS = {row.name: row.parameter for row in EXPECTED if row.parameter}
# The parameter, then the other locals of the code object.
VARNAMES = {row.name: ((row.parameter,) if row.parameter else ()) + tuple(row.locals)
            for row in EXPECTED}


def default_of(proc_conf, name):
    return {"get_result_path": proc_conf.DataType.Q, "get_model_save_path": True}.get(name)


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_attributes(proc_conf, name):
    function = getattr(proc_conf, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, MODULE)
    assert function.__doc__ is None and function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__globals__ is proc_conf.__dict__
    code = function.__code__
    assert code.co_name == name
    assert code.co_argcount == (1 if name in PARAMETERS else 0)
    assert code.co_varnames == VARNAMES.get(name, ())
    if name in PARAMETERS:
        default = default_of(proc_conf, name)
        assert function.__defaults__ == (default,) and function.__defaults__[0] is default
        parameter = inspect.Parameter(
            PARAMETERS[name], inspect.Parameter.POSITIONAL_OR_KEYWORD, default=default
        )
        assert inspect.signature(function) == inspect.Signature([parameter])
        assert inspect.signature(function).parameters[PARAMETERS[name]].default is default
    else:
        assert function.__defaults__ is None
        assert inspect.signature(function) == inspect.Signature()


@pytest.mark.parametrize(
    "name, replacement, setting",
    [
        ("get_result_path", lambda data_type: (data_type.MV,), ("csv", "query_csv")),
        ("get_result_path", lambda data_type: None, ("csv", "query_csv")),
        ("get_model_save_path", lambda data_type: (False,), ("train", "model_save_path_q_mv")),
    ],
)
def test_reassigned_defaults_change_only_the_attribute(proc_conf, name, replacement, setting):
    function = getattr(proc_conf, name)
    saved = function.__defaults__
    function.__defaults__ = replacement(proc_conf.DataType)
    try:
        assert function.__defaults__ == replacement(proc_conf.DataType)
        assert function() == proc_conf.g_cfg.get(*setting)
    finally:
        function.__defaults__ = saved


def test_a_function_cleared_by_the_collector_still_prints_and_answers(install_tree):
    """The collector clears a function in a cycle that only it can break while a weakref
    callback, set up by a finaliser of the cycle, can still reach it: it prints and answers as
    before, its __doc__ (what closes the cycle) already dropped."""
    result = install_tree.run(
        """
        import gc, weakref
        from src.preprocessor import proc_conf as module
        seen, kept = [], []

        class Holder:
            # Runs as the collector finalises the cycle, after it has dropped the weak
            # references to the cycle's objects and before it clears any of them.
            def __del__(self):
                function = weakref.ref(self.function)
                kept.append(weakref.ref(self, lambda _: seen.append(look(function()))))

        def look(function):
            if function is None:
                return None
            return [repr(function).split(" at ")[0], function.__qualname__, function.__doc__,
                    function(),
                    function(data_type=module.DataType.MV) if function.__code__.co_argcount
                    else None]

        for name in ["get_epoch", "get_result_path"]:
            holder = Holder()
            holder.function = getattr(module, name)
            # A tuple cannot break the cycle: only clearing the function can. The tuple then
            # releases the holder first, while it still holds the function.
            holder.function.__doc__ = (holder.function, holder)
            delattr(module, name)
            del holder
            gc.collect()
        report(seen)
        """)
    if not result.report:
        # The collector of some releases (3.13.18 among them) runs no such callback: the case
        # cannot be made there.
        pytest.skip("no weakref callback reaches a cleared object on this interpreter")
    assert result.report == [
        ["<function get_epoch", "get_epoch", None, 20, None],
        ["<function get_result_path", "get_result_path", None, "/data/pipeline/csv/query.csv",
         "/data/pipeline/csv/mv.csv"],
    ]
