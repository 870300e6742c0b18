"""Import of the module: namespace, DataType, one initialisation per process, failed imports."""
import configparser
import enum
import os
import shutil
import subprocess

import pytest

from conftest import EXTENSION, FUNCTION_NAMES, MODULE

BOUND_NAMES = ["os", "configparser", "Enum", "DataType", *FUNCTION_NAMES, "g_cfg"]
REINITIALISATION = (
    "Module 'proc_conf' has already been imported. Re-initialisation is not supported."
)
INTERPRETER_CHANGE = (
    "ImportError: Interpreter change detected - "
    "this module can only be loaded into one interpreter per process."
)


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def test_namespace_reimport_reload_and_second_interpreter(install_tree):
    result = install_tree.run(
        f"""
        import importlib, sys, _testcapi
        module = importlib.import_module({MODULE!r})
        parser = module.g_cfg
        report(list(module.__dict__))

        # Neither a second import nor a reload reads the file again.
        open({str(install_tree.root / "config" / "varnelo_config.cfg")!r}, "w").write(
            "[raw_file]\\ndatabase = edited\\n")
        del sys.modules[{MODULE!r}]
        again = importlib.import_module({MODULE!r})
        report([again is module, sys.modules[{MODULE!r}] is module, again.g_cfg is parser,
                again.get_database()])

        replacement, marker = object(), object()
        module.g_cfg, module.get_epoch = replacement, marker
        reloaded = importlib.reload(module)
        report([reloaded is module, module.g_cfg is replacement, module.get_epoch is marker])
        module.g_cfg = parser

        code = "import sys; sys.path.insert(0, {str(install_tree.root)!r}); import {MODULE}"
        report([_testcapi.run_in_subinterp(code), module.get_database()])
        """
    )
    names, reimport, reload, subinterpreter = result.reports
    assert names[-len(BOUND_NAMES):] == BOUND_NAMES
    assert all(map(is_dunder, names[: -len(BOUND_NAMES)]))
    assert reimport == [True, True, True, "sales_dw"]
    assert reload == [True, True, True]
    assert subinterpreter == [-1, "sales_dw"]
    assert INTERPRETER_CHANGE in result.stderr.splitlines()


def test_failed_import_leaves_nothing_and_retries_in_full(install_tree):
    install_tree.write_config("[train]\nepoch = 1\n[train]\nepoch = 2\n")
    result = install_tree.run(
        f"""
        import configparser, importlib, sys, traceback
        try:
            importlib.import_module({MODULE!r})
        except configparser.DuplicateSectionError as error:
            entries = [[entry.filename, entry.name]
                       for entry in traceback.extract_tb(error.__traceback__)]
            report([str(error), entries, {MODULE!r} in sys.modules,
                    hasattr(sys.modules["src.preprocessor"], "proc_conf")])
        open({str(install_tree.root / "config" / "varnelo_config.cfg")!r}, "w").write(
            "[train]\\nepoch = 3\\n")
        module = importlib.import_module({MODULE!r})
        report([module.get_epoch(), sys.modules[{MODULE!r}] is module])
        """
    )
    (message, entries, registered, attached), recovered = result.reports
    assert message.endswith("section 'train' already exists")
    names = [name for _, name in entries]
    loader = names.index(f"{MODULE}.init_config")
    callees = [filename for filename, _ in entries[loader + 1:]]
    assert callees and all(filename.endswith("configparser.py") for filename in callees)
    assert not registered and not attached
    assert recovered == [3, True]


def test_import_under_the_plain_name_keeps_the_qualified_module(install_tree):
    result = install_tree.run(
        """
        import proc_conf
        report({
            "name": proc_conf.__name__,
            "data_type": proc_conf.DataType.__module__,
            "functions": sorted({getattr(proc_conf, name).__module__ for name in %r}),
            "database": proc_conf.get_database(),
        })
        """
        % (FUNCTION_NAMES,),
        pythonpath=install_tree.package,
    )
    assert result.report == {
        "name": "proc_conf",
        "data_type": MODULE,
        "functions": [MODULE],
        "database": "sales_dw",
    }


def test_a_second_module_object_is_refused(install_tree):
    """Once the module has run, creating a module object for it again gives back that object;
    only one made before then reaches execution as a second module object."""
    result = install_tree.run(
        f"""
        import importlib, importlib.util, sys
        spec = importlib.util.find_spec({MODULE!r})
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            report([str(error), second is first, [name for name in vars(second) if
                    not (name.startswith("__") and name.endswith("__"))]])
        # The module that ran answers, and every later import is that one.
        sys.modules.pop({MODULE!r}, None)
        report([first.get_database(), importlib.util.module_from_spec(spec) is first,
                importlib.import_module({MODULE!r}) is first])
        """
    )
    refused, after = result.reports
    assert refused == [REINITIALISATION, False, []]
    assert after == ["sales_dw", True, True]


# What stands in for the enum module when the import runs; only a missing attribute is the
# failure of `from enum import Enum`, anything else passes through as it was raised.
ENUM_STAND_INS = {
    "without Enum": ("types.ModuleType('enum')", ["ImportError", "cannot import name Enum"]),
    "whose lookup fails": ("Failing('enum')", ["LookupError", "Enum"]),
}


@pytest.mark.parametrize("stand_in, error", ENUM_STAND_INS.values(), ids=ENUM_STAND_INS)
def test_an_enum_module_that_gives_no_enum_fails_the_import(install_tree, stand_in, error):
    result = install_tree.run(
        f"""
        import enum, importlib, sys, types

        class Failing(types.ModuleType):
            def __getattr__(self, name):
                raise (LookupError if name == "Enum" else AttributeError)(name)

        sys.modules["enum"] = {stand_in}
        try:
            importlib.import_module({MODULE!r})
        except Exception as error:
            report([type(error).__name__, str(error), {MODULE!r} in sys.modules,
                    hasattr(sys.modules["src.preprocessor"], "proc_conf")])
        sys.modules["enum"] = enum
        module = importlib.import_module({MODULE!r})
        report([module.Enum is enum.Enum, module.DataType.MV.value, module.get_database()])
        """
    )
    failed, recovered = result.reports
    assert failed == [*error, False, False]
    assert recovered == [True, 1, "sales_dw"]


# One child's sweep: the import runs again and again, the n-th allocation from its start failing
# (n = 1, 2, ...), until an import succeeds or makes fewer than n allocations. Stand-ins for
# configparser and enum keep the failures in the module's own steps and the interpreter's core,
# away from the standard library's own handling of a failed allocation. The collector stays off
# while an allocation may fail: it passes over a failed allocation of its own as it frees a class
# (3.12), which would count as the import's wherever a collection fell in it.
ALLOCATION_SWEEP = """
    import gc, importlib.util, sys, types, _testcapi
    configparser, enum = types.ModuleType("configparser"), types.ModuleType("enum")
    class ConfigParser:
        def read(self, filenames, encoding=None):
            return [filenames]
    class Enum:
        pass
    configparser.ConfigParser, enum.Enum = ConfigParser, Enum
    sys.modules.update(configparser=configparser, enum=enum)
    import src.preprocessor
    spec = importlib.util.find_spec({module!r})
    start, errors = int(sys.argv[1]), {{}}
    while True:
        module = importlib.util.module_from_spec(spec)
        gc.disable()
        _testcapi.set_nomemory(start, start + 1)
        try:
            spec.loader.exec_module(module)
            try:
                bytearray(64)
                reached = True
            except MemoryError:
                reached = False
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            gc.enable()
            if type(error) is not MemoryError:
                errors[start] = repr(error)
            start += 1
            continue
        _testcapi.remove_mem_hooks()
        gc.enable()
        break
    report([start, reached, errors])
"""


def test_an_import_whose_allocation_fails_raises_memory_error(install_tree):
    pytest.importorskip("_testcapi")
    start, children = 1, 0
    while True:
        children += 1
        result = install_tree.run(ALLOCATION_SWEEP.format(module=MODULE), args=[str(start)])
        stopped_at, reached, errors = result.report
        assert errors == {}
        if not reached:
            break
        # A failed allocation that the import passed over: the next child goes on after it.
        start = stopped_at + 1
    assert stopped_at > 100 and children < 20


SYS_MODULES_BUILTINS = {
    "removed": "del sys.modules['builtins']",
    "a stranger": "sys.modules['builtins'] = types.ModuleType('builtins'); "
                  "sys.modules['builtins'].g_cfg = "
                  "types.SimpleNamespace(get=lambda s, k: 'stranger')",
}


@pytest.mark.parametrize("prepare", SYS_MODULES_BUILTINS.values(), ids=SYS_MODULES_BUILTINS)
def test_builtins_are_the_interpreter_s_own_whatever_sys_modules_holds(install_tree, prepare):
    result = install_tree.run(
        f"""
        import builtins, sys, types
        {prepare}
        import {MODULE} as module
        parser = module.g_cfg
        del module.g_cfg
        builtins.g_cfg = parser
        report(module.get_database())
        """
    )
    assert result.report == "sales_dw"


def test_each_function_holds_one_reference_to_the_function_type(install_tree):
    result = install_tree.run(
        f"""
        import sys
        from {MODULE.rsplit('.', 1)[0]} import proc_conf
        function_type = type(proc_conf.get_epoch)
        functions = sum(type(value) is function_type for value in vars(proc_conf).values())
        # Less the call's own argument and this frame's variable.
        report([functions, sys.getrefcount(function_type) - 2])
        """
    )
    functions, references = result.report
    # One per function, and under twenty of the type's own: its descriptors, its MRO, its constant.
    assert functions == len(FUNCTION_NAMES) and functions <= references < functions + 20


def test_namespace_binds_the_standard_library_and_the_loaded_parser(proc_conf):
    assert proc_conf.os is os
    assert proc_conf.configparser is configparser
    assert proc_conf.Enum is enum.Enum
    assert type(proc_conf.g_cfg) is configparser.ConfigParser
    assert proc_conf.__doc__ is None
    assert proc_conf.__name__ == MODULE


def test_data_type_is_a_plain_enumeration(proc_conf):
    class Reference(enum.Enum):
        Q = 0
        MV = 1
        Q_MV = 2

    data_type = proc_conf.DataType
    assert type(data_type) is enum.EnumMeta and data_type.__bases__ == (enum.Enum,)
    assert [(member.name, member.value) for member in data_type] == [
        ("Q", 0), ("MV", 1), ("Q_MV", 2)
    ]
    assert (data_type.__module__, data_type.__qualname__) == (MODULE, "DataType")
    assert data_type.Q != 0 and data_type.Q == data_type.Q and data_type.MV != data_type.Q
    assert data_type.__doc__ == Reference.__doc__
    # From 3.13 on the class statement itself adds these two; the module makes no class statement.
    compiler_added = {"__firstlineno__", "__static_attributes__"}
    assert set(vars(data_type)) == set(vars(Reference)) - compiler_added
    assert proc_conf.get_result_path.__defaults__[0] is data_type.Q


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_entry_point_is_the_only_exported_symbol():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", str(EXTENSION)], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_proc_conf"]
