"""The loader: where the configuration file is found, how it is parsed, and init_config itself."""
import builtins
import configparser
import os
import textwrap
import traceback
from pathlib import Path

import pytest

from conftest import MODULE, READER_NAMES, SHIPPED_CONFIG, InstallTree, lay_out_tree

SHIPPED_DATABASE = "sales_dw"

# Reports every reader's result or the name of the exception it raises.
READ_ALL = """
def read_all(module):
    outcomes = {}
    for name in %r:
        try:
            outcomes[name] = repr(getattr(module, name)())
        except Exception as error:
            outcomes[name] = type(error).__name__
    return outcomes
""" % (READER_NAMES,)


def database_file(directory, database):
    path = directory / "config" / "varnelo_config.cfg"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"[raw_file]\ndatabase = {database}\n", encoding="utf-8")


# ---- Location -----------------------------------------------------------------------------------


def test_location_depends_only_on_the_module_file(install_tree, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    for decoy in (elsewhere, tmp_path, install_tree.root / "src"):
        database_file(decoy, "decoy")
    result = install_tree.run(
        f"""
        import {MODULE} as module
        report([module.get_database(), module.init_config().get("raw_file", "database")])
        """,
        cwd=elsewhere,
    )
    assert result.report == [SHIPPED_DATABASE, SHIPPED_DATABASE]


def test_symlinked_package_is_located_by_the_link(install_tree, tmp_path):
    link_root = tmp_path / "linked"
    link_root.mkdir()
    (link_root / "src").symlink_to(install_tree.root / "src", target_is_directory=True)
    database_file(link_root, "through_link")
    result = install_tree.run(
        f"""
        import {MODULE} as module
        report([module.__file__, module.get_database()])
        """,
        cwd=tmp_path,
        pythonpath=link_root,
    )
    module_file, database = result.report
    assert module_file.startswith(str(link_root / "src" / "preprocessor") + os.sep)
    assert database == "through_link"


def test_relative_module_path_is_made_absolute_at_each_call(install_tree, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    database_file(elsewhere, "moved")
    extension = next(install_tree.package.glob("proc_conf*"))
    # The import system makes search-path entries absolute (and from 3.10 on so does
    # spec_from_file_location), so a module spec with the relative origin is built by hand.
    result = install_tree.run(
        f"""
        import importlib.machinery, importlib.util, os
        origin = {str(Path("src", "preprocessor", extension.name))!r}
        loader = importlib.machinery.ExtensionFileLoader({MODULE!r}, origin)
        spec = importlib.machinery.ModuleSpec({MODULE!r}, loader, origin=origin)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        report([module.__file__, module.get_database(),
                module.init_config().get("raw_file", "database")])
        os.chdir({str(elsewhere)!r})
        report([module.init_config().get("raw_file", "database"), module.get_database()])
        """,
        cwd=install_tree.root,
        pythonpath=".",
    )
    (module_file, at_import, same_directory), (after_chdir, held) = result.reports
    assert not os.path.isabs(module_file)
    assert at_import == same_directory == held == SHIPPED_DATABASE
    assert after_chdir == "moved"


@pytest.mark.parametrize(
    "config",
    [None, "", b"\n# nothing but a comment\n"],
    ids=["missing-file", "empty-file", "comment-only"],
)
def test_missing_or_empty_file_imports_with_no_sections(tmp_path, config):
    tree = InstallTree(lay_out_tree(tmp_path / "R", config))
    result = tree.run(
        READ_ALL
        + textwrap.dedent(
            f"""
            import {MODULE} as module
            report([module.g_cfg.sections(), module.init_config().sections(), read_all(module)])
            """
        )
    )
    at_import, fresh, outcomes = result.report
    assert at_import == fresh == []
    assert outcomes == {name: "NoSectionError" for name in READER_NAMES}


# ---- Files that fail to load --------------------------------------------------------------------

BROKEN_FILES = {
    "byte-order-mark": (b"\xef\xbb\xbf[train]\nepoch = 1\n", "MissingSectionHeaderError"),
    "key-before-header": (b"epoch = 1\n[train]\n", "MissingSectionHeaderError"),
    "invalid-utf-8": (b"[train]\nepoch = 1\ndrop_rate = \xff\n", "UnicodeDecodeError"),
    "duplicate-section": (b"[train]\nepoch = 1\n[rl]\n[train]\n", "DuplicateSectionError"),
    "duplicate-option": (b"[train]\nepoch = 1\nEPOCH = 2\n", "DuplicateOptionError"),
    "parsing-error": (b"[train]\nno_delimiter\nepoch = 1\n= orphan\n", "ParsingError"),
}


@pytest.fixture(scope="module")
def broken_imports(tmp_path_factory):
    """Each broken file tried in turn in one interpreter: a failed import leaves nothing behind."""
    tree = InstallTree(lay_out_tree(tmp_path_factory.mktemp("broken") / "R"))
    path = str(tree.root / "config" / "varnelo_config.cfg")
    contents = {case: content for case, (content, _) in BROKEN_FILES.items()}
    result = tree.run(
        f"""
        import configparser, importlib, os, sys, traceback
        os.makedirs(os.path.dirname({path!r}))

        def outcome(load):
            try:
                load()
            except Exception as error:
                names = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
                return [type(error).__name__, str(error), names]

        for case, content in {contents!r}.items():
            with open({path!r}, "wb") as file:
                file.write(content)
            imported = outcome(lambda: importlib.import_module({MODULE!r}))
            parser = configparser.ConfigParser()
            direct = outcome(lambda: parser.read({path!r}, encoding="utf-8"))
            report([case, imported, direct, {MODULE!r} in sys.modules])
        """
    )
    return {case: outcomes for case, *outcomes in result.reports}


@pytest.mark.parametrize("case", BROKEN_FILES)
def test_broken_file_fails_the_import_as_the_parser_does(broken_imports, case):
    (kind, message, names), (direct_kind, direct_message, _), registered = broken_imports[case]
    assert kind == direct_kind == BROKEN_FILES[case][1]
    assert message == direct_message
    assert f"{MODULE}.init_config" in names
    assert not registered


def test_parsing_error_lists_every_bad_line(broken_imports):
    (_, message, _), _, _ = broken_imports["parsing-error"]
    assert message.splitlines()[1:] == ["\t[line  2]: 'no_delimiter\\n'", "\t[line  4]: '= orphan\\n'"]


# ---- How a loaded file reads --------------------------------------------------------------------


@pytest.fixture
def load(proc_conf):
    """Writes the module's own configuration file, loads it with init_config and binds the result."""
    path = Path(proc_conf.__file__).parents[2] / "config" / "varnelo_config.cfg"
    original, namespace = path.read_bytes(), dict(proc_conf.__dict__)

    def load_text(text):
        path.write_text(text, encoding="utf-8")
        proc_conf.g_cfg = proc_conf.init_config()

    yield load_text
    path.write_bytes(original)
    proc_conf.__dict__.clear()
    proc_conf.__dict__.update(namespace)


FILE_READINGS = [
    # file text, then (reader, its result or the exception it raises)
    ("[Train]\nepoch = 7\n", [("get_epoch", configparser.NoSectionError)]),
    ("[train]\nEPOCH = 7\n", [("get_epoch", 7)]),
    ("[train]\r\nepoch = 7\r\n", [("get_epoch", 7)]),
    (
        "[train]\nepoch = 7 ; seven\n[raw_file]\ndatabase = db # main\n",
        [("get_epoch", ValueError), ("get_database", "db # main")],
    ),
    (
        "[raw_file]\ndatabase = db\n    sqls_path = /sqls\n",
        [("get_database", "db\nsqls_path = /sqls"), ("get_sqls_path", configparser.NoOptionError)],
    ),
    (
        "[raw_file]\ndatabase = 100%\nsqls_path = 100%%\n"
        "logparser_jar_path = %(nowhere)s\nhdfs_input_path = %(hdfs_input_path)s\n",
        [
            ("get_database", configparser.InterpolationSyntaxError),
            ("get_sqls_path", "100%"),
            ("get_logparser_path", configparser.InterpolationMissingOptionError),
            ("get_hdfs_inputpath", configparser.InterpolationDepthError),
        ],
    ),
]


@pytest.mark.parametrize("text, readings", FILE_READINGS)
def test_file_syntax_as_the_readers_see_it(proc_conf, load, text, readings):
    load(text)
    for reader, expected in readings:
        if isinstance(expected, type):
            with pytest.raises(expected):
                getattr(proc_conf, reader)()
        else:
            assert getattr(proc_conf, reader)() == expected


def shipped_settings_under_default():
    shipped = configparser.ConfigParser()
    shipped.read(SHIPPED_CONFIG, encoding="utf-8")
    lines = [f"{key} = {value}" for section in shipped.sections() for key, value in shipped[section].items()]
    return "[DEFAULT]\n" + "\n".join(lines) + "\n", shipped.sections()


def test_default_section_serves_only_existing_sections(proc_conf, load):
    expected = {name: getattr(proc_conf, name)() for name in READER_NAMES}
    defaults, sections = shipped_settings_under_default()
    load(defaults)
    for name in READER_NAMES:
        with pytest.raises(configparser.NoSectionError):
            getattr(proc_conf, name)()
    load(defaults + "".join(f"[{section}]\n" for section in sections))
    assert {name: getattr(proc_conf, name)() for name in READER_NAMES} == expected


# ---- init_config --------------------------------------------------------------------------------


def test_init_config_reads_the_file_anew_and_binds_nothing(proc_conf, load):
    load("[raw_file]\ndatabase = first\n")
    held = proc_conf.g_cfg
    Path(proc_conf.__file__).parents[2].joinpath("config", "varnelo_config.cfg").write_text(
        "[raw_file]\ndatabase = second\n"
    )
    namespace = dict(proc_conf.__dict__)
    parser = proc_conf.init_config()
    assert type(parser) is configparser.ConfigParser and parser is not held
    assert parser.get("raw_file", "database") == "second"
    assert proc_conf.get_database() == "first"
    assert proc_conf.init_config() is not parser
    assert proc_conf.__dict__.keys() == namespace.keys()
    assert all(proc_conf.__dict__[name] is value for name, value in namespace.items())


@pytest.mark.parametrize("name", ["os", "configparser", "__file__"])
def test_names_resolve_in_module_then_builtins(proc_conf, load, name):
    value = proc_conf.__dict__.pop(name)
    assert not hasattr(builtins, name)
    with pytest.raises(NameError) as raised:
        proc_conf.init_config()
    assert str(raised.value) == f"name '{name}' is not defined"
    assert traceback.extract_tb(raised.value.__traceback__)[-1].name == f"{MODULE}.init_config"
    setattr(builtins, name, value)
    try:
        assert proc_conf.init_config().get("raw_file", "database") == SHIPPED_DATABASE
    finally:
        delattr(builtins, name)
