"""One pass over the import and every exported function, success and failure paths, for the memory
checker (`make test-valgrind`); every outcome is checked, so a wrong result fails the pass too."""
import configparser
import ctypes
import gc
import importlib
import os
import pickle
import shutil
import sys
import sysconfig
import tempfile
import traceback
import weakref
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SHIPPED_CONFIG = REPO / "config" / "varnelo_config.cfg"
EXTENSION = Path(
    os.environ.get("PROC_CONF_EXTENSION")
    or REPO / "src" / "preprocessor" / ("proc_conf" + sysconfig.get_config_var("EXT_SUFFIX"))
)
MODULE = "src.preprocessor.proc_conf"
SELECTORS = {"get_result_path": "data_type", "get_model_save_path": "replace_query"}

call_with_mapping = ctypes.pythonapi.PyObject_Call
call_with_mapping.restype = ctypes.py_object
call_with_mapping.argtypes = [ctypes.py_object] * 3


def expect(error, function, *args, message=None, entry=None, entries=1, **kwargs):
    """Calls function, which must raise error; checks its text and the traceback entries of
    `entry` (by default the function itself)."""
    try:
        function(*args, **kwargs)
    except error as raised:
        caught = raised
    else:
        raise AssertionError(f"{function.__name__}{args} did not raise {error.__name__}")
    if message is not None:
        assert str(caught) == message, (str(caught), message)
    check_traceback_entry(caught, entry or function.__name__, entries)
    return caught


def check_traceback_entry(error, name, count=1):
    names = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
    assert names.count(f"{MODULE}.{name}") == count, (name, names)
    traceback.format_exception(type(error), error, error.__traceback__)


def lay_out_tree(root, config_text):
    package = root / "src" / "preprocessor"
    package.mkdir(parents=True)
    (root / "src" / "__init__.py").touch()
    (package / "__init__.py").touch()
    shutil.copy2(EXTENSION, package / EXTENSION.name)
    (root / "config").mkdir()
    (root / "config" / "varnelo_config.cfg").write_text(config_text, encoding="utf-8")


def import_module(root):
    """Imports the module from root: first with a broken file, then mended, then again after
    its removal from sys.modules, then reloaded."""
    config_file = root / "config" / "varnelo_config.cfg"
    sys.path.insert(0, str(root))
    try:
        importlib.import_module(MODULE)
    except configparser.DuplicateSectionError:
        pass
    else:
        raise AssertionError("a broken file was loaded")
    assert MODULE not in sys.modules
    config_file.write_text(SHIPPED_CONFIG.read_text("utf-8"), encoding="utf-8")
    module = importlib.import_module(MODULE)
    del sys.modules[MODULE]
    assert importlib.import_module(MODULE) is module
    assert importlib.reload(module) is module
    return module


def check_second_interpreter(root):
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        return
    interpreter = interpreters.create()
    try:
        script = f"import sys; sys.path.insert(0, {str(root)!r}); import {MODULE}"
        try:
            interpreters.run_string(interpreter, script)
        except interpreters.RunFailedError as failed:
            assert "Interpreter change detected" in str(failed), failed
        else:
            raise AssertionError("a second interpreter imported the module")
    finally:
        interpreters.destroy(interpreter)


def readers(module):
    """Every exported function that reads a setting, by name."""
    names = [name for name, value in vars(module).items() if type(value) is type(module.get_epoch)]
    assert len(names) == 48, names
    return [name for name in names if name not in ("init_config", "get_varnelo_version")]


def parser_of(sections):
    """A parser read from text, so that values escape the checks of `set`."""
    parser = configparser.ConfigParser()
    parser.read_string("".join(
        f"[{section}]\n" + "".join(f"{key} = {value}\n" for key, value in keys.items())
        for section, keys in sections.items()
    ))
    return parser


def shipped_keys():
    shipped = configparser.ConfigParser()
    shipped.read(SHIPPED_CONFIG, encoding="utf-8")
    return {section: list(shipped[section]) for section in shipped.sections()}


def shipped_with_values(value):
    """The shipped sections and keys, each key holding value."""
    return parser_of({section: dict.fromkeys(keys, value) for section, keys in shipped_keys().items()})


def check_successes(module):
    kinds = {}
    for name in readers(module) + ["get_varnelo_version"]:
        value = getattr(module, name)()
        kinds[name] = type(value)
    assert isinstance(module.init_config(), configparser.ConfigParser)
    assert module.get_varnelo_version() is module.get_varnelo_version()
    for member in module.DataType:
        assert module.get_result_path(member) == module.get_result_path(data_type=member)
    for flag in (True, False, None, 0, "", [], "no"):
        assert module.get_model_save_path(flag) == module.get_model_save_path(replace_query=flag)
    module.get_gamma(**{})
    return kinds


def check_parser_failures(module, kinds):
    numeric = [name for name in readers(module) if kinds[name] in (int, float)]
    cases = [
        (parser_of({}), readers(module), configparser.NoSectionError),
        (parser_of(dict.fromkeys(shipped_keys(), {})), readers(module), configparser.NoOptionError),
        (shipped_with_values("x"), numeric, ValueError),
        (shipped_with_values("%(nowhere)s"), readers(module),
         configparser.InterpolationMissingOptionError),
        (shipped_with_values("50%"), readers(module), configparser.InterpolationSyntaxError),
    ]
    for parser, names, error in cases:
        module.g_cfg = parser
        for name in names:
            expect(error, getattr(module, name))
    # End key missing: the start read succeeds and is dropped.
    window = shipped_with_values("t")
    window.remove_option("raw_file", "q_mv_log_end_time")
    module.g_cfg = window
    expect(configparser.NoOptionError, module.get_query_mv_log_timestamp)


class Getter:
    """A parser stand-in whose `get` hands out one fixed value through a plain call slot."""

    def __init__(self, value):
        self.value = value

    def __call__(self, section, key):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Holder:
    def __init__(self, get):
        self.get = get


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth")

    def __eq__(self, other):
        raise LookupError("equality")

    __hash__ = object.__hash__


class AnswersExploding:
    def __eq__(self, other):
        return Exploding()

    __hash__ = object.__hash__


class NoFloat:
    def __float__(self):
        raise OverflowError("float")

    def __int__(self):
        raise OverflowError("int")


def check_conversions(module, kinds):
    for value in (1.5, 7, "8", NoFloat(), b"9"):
        module.g_cfg = Holder(Getter(value))
        for name in readers(module):
            function = getattr(module, name)
            try:
                function()
            except (TypeError, ValueError, OverflowError) as error:
                assert kinds[name] in (int, float), (name, value)
                check_traceback_entry(error, name)
    module.g_cfg = Holder(Getter(KeyError("from get")))
    expect(KeyError, module.get_sqls_path)
    module.g_cfg = Holder(42)
    expect(TypeError, module.get_sqls_path)
    module.g_cfg = object()
    expect(AttributeError, module.get_sqls_path)


class Subclass(configparser.ConfigParser):
    def optionxform(self, optionstr):
        return optionstr.lower()


def check_stock_parser(module):
    """Answers from the dictionaries and every way of stepping aside from them, with proofs
    made, kept, broken and made again between calls."""
    parser = shipped_with_values("1")
    other = configparser.ConfigParser(interpolation=None)
    other.read_dict({section: dict(parser.items(section)) for section in parser.sections()})
    for bound in (parser, other, parser, Subclass(), parser):
        module.g_cfg = bound
        for name in readers(module):
            try:
                getattr(module, name)()
            except configparser.Error:
                pass
    module.g_cfg = parser
    parser.set("train", "epoch", "2")
    assert module.get_epoch() == 2
    parser.remove_option("train", "epoch")
    parser.set("DEFAULT", "epoch", "3")
    assert module.get_epoch() == 3
    parser.set("train", "epoch", "4%%")
    expect(ValueError, module.get_epoch)
    original = configparser.RawConfigParser.optionxform
    configparser.RawConfigParser.optionxform = lambda self, optionstr: optionstr.lower()
    try:
        assert module.get_gamma() == 1.0
    finally:
        configparser.RawConfigParser.optionxform = original
    sys.setprofile(lambda frame, event, arg: None)
    try:
        assert module.get_gamma() == 1.0
    finally:
        sys.setprofile(None)
    assert module.get_gamma() == 1.0


def check_name_errors(module):
    saved = dict(vars(module))
    try:
        del module.g_cfg
        for name in readers(module):
            expect(NameError, getattr(module, name), message="name 'g_cfg' is not defined")
        assert module.get_varnelo_version().endswith("1.0.0")
        import builtins

        builtins.g_cfg = saved["g_cfg"]
        try:
            module.get_sqls_path()
        finally:
            del builtins.g_cfg
        del module.DataType
        expect(NameError, module.get_result_path, message="name 'DataType' is not defined")
        for missing in ("os", "configparser", "__file__"):
            value = vars(module).pop(missing)
            expect(NameError, module.init_config, message=f"name '{missing}' is not defined")
            setattr(module, missing, value)
        module.configparser = object()
        expect(AttributeError, module.init_config)
    finally:
        vars(module).clear()
        vars(module).update(saved)


def check_selector_failures(module):
    saved = module.DataType
    try:
        module.DataType = object()
        expect(AttributeError, module.get_result_path)
    finally:
        module.DataType = saved
    expect(LookupError, module.get_result_path, Exploding())
    expect(ZeroDivisionError, module.get_result_path, AnswersExploding())
    expect(ZeroDivisionError, module.get_model_save_path, Exploding())
    expect(configparser.NoOptionError, module.get_result_path, 0)


def check_argument_errors(module):
    for name in readers(module) + ["init_config", "get_varnelo_version"]:
        function = getattr(module, name)
        if name in SELECTORS:
            parameter = SELECTORS[name]
            expect(TypeError, function, 1, 2, x=3,
                   message=f"{name}() takes at most 1 positional argument (2 given)")
            expect(TypeError, function, x=1,
                   message=f"{name}() got an unexpected keyword argument 'x'")
            expect(TypeError, function, 1, **{parameter: 2},
                   message=f"{name}() got multiple values for keyword argument '{parameter}'")
            for mapping in ({1: 2}, {1: 2, "x": 3}):
                expect(TypeError, call_with_mapping, function, (), mapping, entry=name,
                       message=f"{name}() keywords must be strings")
            expect(TypeError, call_with_mapping, function, (), {"x": 3, 1: 2}, entry=name,
                   message=f"{name}() got an unexpected keyword argument 'x'")
        else:
            # Refused before the body starts: no entry of the function.
            expect(TypeError, function, 1, entries=0,
                   message=f"{name}() takes no arguments (1 given)")
            expect(TypeError, function, 1, x=1, entries=0,
                   message=f"{name}() takes no keyword arguments")
            expect(TypeError, call_with_mapping, function, (), {1: 2}, entry=name, entries=0,
                   message=f"{name}() takes no keyword arguments")


class Text(str):
    pass


def check_keyword_subclass(module):
    member = module.DataType.MV
    assert call_with_mapping(module.get_result_path, (), {Text("data_type"): member}) == (
        module.get_result_path(member)
    )


def check_attributes(module):
    function = module.get_result_path
    for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__",
                      "__kwdefaults__", "__annotations__", "__globals__", "__code__", "__dict__"):
        getattr(function, attribute)
    repr(function)
    assert pickle.loads(pickle.dumps(function)) is function
    reference = weakref.ref(function)
    assert reference() is function
    function.__defaults__ = (None,)
    function.__defaults__ = None
    function.__kwdefaults__ = {"a": 1}
    function.__annotations__ = {"return": str}
    function.__doc__ = "text"
    function.extra = [1]
    for attribute, value in (("__name__", 1), ("__defaults__", 1), ("__kwdefaults__", 1),
                             ("__annotations__", 1)):
        try:
            setattr(function, attribute, value)
        except TypeError:
            pass
        else:
            raise AssertionError(attribute)
    try:
        del function.__qualname__
    except TypeError:
        pass
    else:
        raise AssertionError("__qualname__ deleted")
    try:
        type(function)()
    except TypeError:
        pass
    else:
        raise AssertionError("the function type was instantiated")
    function.__name__ = "renamed"
    function.__name__ = "get_result_path"


def main():
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        lay_out_tree(root, "[a]\n[a]\n")
        module = import_module(root)
        check_second_interpreter(root)
        kinds = check_successes(module)
        saved = dict(vars(module))
        try:
            check_parser_failures(module, kinds)
            check_conversions(module, kinds)
            check_stock_parser(module)
        finally:
            vars(module).clear()
            vars(module).update(saved)
        check_name_errors(module)
        check_selector_failures(module)
        check_argument_errors(module)
        check_keyword_subclass(module)
        check_attributes(module)
        gc.collect()
    print("memory-check pass: every function driven through its paths")


if __name__ == "__main__":
    main()
