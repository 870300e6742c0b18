"""What the readers' shortcut takes for the standard library's own code, and what it costs the
import: only the interpreter's own configparser and collections, unedited, recognised by the
digests pinned for the release, without reading a file, importing or raising an audit event; and
a collection that runs code in the middle of a first proof costs at most that proof."""
import inspect
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from conftest import MODULE, PLAIN, REPO

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(REPO / "tools"))
import stock_digests  # noqa: E402
import test_stock_parser  # noqa: E402

STDLIB = Path(sysconfig.get_paths()["stdlib"])


def release_pinned():
    rows = stock_digests.read_rows(stock_digests.TABLE.read_text(encoding="utf-8"))
    found = {"version": sys.version_info[0] << 8 | sys.version_info[1],
             "digests": stock_digests.own_digests()}
    return not stock_digests.missing(rows, found)


# Where the fast build answers from the standard parser's dictionaries: a release whose functions
# have no pinned row leaves every reader to get until its row is added.
ANSWERS = not PLAIN and release_pinned()

# Tells the reader's way apart in the child, as the tests of the shortcut do in this process.
RUNS_GET = "import tracemalloc\n" + inspect.getsource(test_stock_parser.runs_get)


def run(install_tree, body, prelude=""):
    return install_tree.run("".join(map(textwrap.dedent, [prelude, RUNS_GET, body]))).report


def test_the_table_has_this_release_s_digests():
    """The pinned rows are what tools/stock_digests.py finds in the running interpreter's own
    library; a release it lacks leaves the shortcut off (ANSWERS), and says so here."""
    if not release_pinned():
        pytest.skip("no digests pinned for %d.%d.%d: the readers call get" % sys.version_info[:3])
    assert stock_digests.render(stock_digests.read_rows(
        stock_digests.TABLE.read_text(encoding="utf-8"))) == stock_digests.TABLE.read_text(
            encoding="utf-8")


# ---- Copies of the library --------------------------------------------------------------------

# A copy of the interpreter's configparser ahead of the library, compiled beside it as an
# installed module is: `edit` changes its text first.
def vendored(root, edit=lambda text: text):
    directory = root / "vendored"
    directory.mkdir()
    text = (STDLIB / "configparser.py").read_text(encoding="utf-8")
    (directory / "configparser.py").write_text(edit(text), encoding="utf-8")
    subprocess.run([sys.executable, "-m", "py_compile", str(directory / "configparser.py")],
                   check=True)
    return f"""
    import sys
    sys.path.insert(0, {str(directory)!r})
    """


def expands_variables(text):
    """before_get of BasicInterpolation expands environment variables first."""
    marker = "    def before_get(self, parser, section, option, value, defaults):\n        L = []"
    assert marker in text
    return text.replace(marker, marker.replace(
        "        L = []", "        value = os.path.expandvars(value)\n        L = []"), 1)


def test_a_vendored_copy_with_one_changed_function_runs_it(install_tree, monkeypatch):
    monkeypatch.setenv("HOME", "/home/u")
    config = install_tree.root / "config" / "varnelo_config.cfg"
    config.write_text(config.read_text().replace("database = sales_dw", "database = $HOME/db"))
    prelude = vendored(install_tree.root, expands_variables)
    answers = run(install_tree, f"""
        import configparser
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        assert configparser.__file__.startswith(sys.path[0])
        report([module.get_database() for _ in range(5)])
        """, prelude)
    assert answers == ["/home/u/db"] * 5


def test_a_vendored_copy_s_logging_get_sees_every_read(install_tree):
    logging_get = """
    def get(self, section, option, *, raw=False, vars=None, fallback=_UNSET):
        READS.append(option)"""

    def edit(text):
        text = text.replace("\nclass Error(Exception):", "\nREADS = []\n\nclass Error(Exception):", 1)
        marker = "\n    def get(self, section, option, *, raw=False, vars=None, fallback=_UNSET):"
        assert marker in text
        return text.replace(marker, logging_get, 1)

    reads = run(install_tree, f"""
        import configparser
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        for _ in range(17):
            module.get_epoch()
        report(sum(option == "epoch" and 1 for option in configparser.READS))
        """, vendored(install_tree.root, edit))
    # Each read asks get once, and the expansion asks it again for the raw value.
    assert reads == 34


def test_an_identical_copy_found_elsewhere_is_not_the_library_s_own(install_tree):
    runs = run(install_tree, f"""
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        report([runs_get(module.get_database) for _ in range(3)])
        """, vendored(install_tree.root))
    assert runs == [True] * 3


# The interpreter's own file compiled afresh under its own name, as an edited library would be.
OWN_FILE_LOADED = """
    import collections, os, sys, types
    path = os.path.join({stdlib!r}, "configparser.py")
    configparser = types.ModuleType("configparser")
    configparser.__file__ = path
    sys.modules["configparser"] = configparser
    with open(path, encoding="utf-8") as source:
        exec(compile(edit(source.read()), path, "exec"), configparser.__dict__)
    """


def test_the_library_s_own_module_loaded_from_source_is_stock(install_tree):
    """Compiled afresh from the interpreter's own file, with no compiled file read."""
    runs = run(install_tree, f"""
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        assert module.configparser is configparser
        report([module.get_database(), runs_get(module.get_database)])
        """, "edit = lambda text: text\n" + textwrap.dedent(
        OWN_FILE_LOADED.format(stdlib=str(STDLIB))))
    assert runs == ["sales_dw", not ANSWERS]


def test_the_library_s_own_file_edited_is_not_stock(install_tree, monkeypatch):
    """The library's own module, at its own place, with one function changed: its code matches
    no pinned digest, and the readers run it."""
    monkeypatch.setenv("HOME", "/home/u")
    config = install_tree.root / "config" / "varnelo_config.cfg"
    config.write_text(config.read_text().replace("database = sales_dw", "database = $HOME/db"))
    prelude = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(TESTS)!r}, {str(TESTS.parent)!r}]
        from test_stock_code import expands_variables as edit
        """) + textwrap.dedent(OWN_FILE_LOADED.format(stdlib=str(STDLIB)))
    answers = run(install_tree, f"""
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        report([module.get_database() for _ in range(5)])
        """, prelude)
    assert answers == ["/home/u/db"] * 5


# ---- What the import does ---------------------------------------------------------------------

def test_the_import_opens_imports_and_audits_nothing_of_its_own(install_tree):
    """With the modules it binds imported already, importing the extension raises no audit event
    but the import system's own and the opening of the configuration, calls no __import__ and no
    os function, and an audit hook that refuses every other file leaves the shortcut working."""
    result = run(install_tree, f"""
        import builtins, configparser, collections, enum, os, sys
        import src.preprocessor
        events, imports, stats = [], [], []
        refuse = []
        def hook(event, arguments):
            events.append([event, str(arguments[0]) if event == "open" else None])
            if refuse and event == "open" and not str(arguments[0]).endswith(".cfg"):
                raise PermissionError("no files but the configuration")
        sys.addaudithook(hook)
        import importlib.util
        spec = importlib.util.find_spec("{MODULE}")
        original_import, original_stat = builtins.__import__, os.stat
        builtins.__import__ = lambda *a, **k: imports.append(a[0]) or original_import(*a, **k)
        os.stat = lambda *a, **k: stats.append(a[0]) or original_stat(*a, **k)
        del events[:]
        refuse.append(True)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        refuse.clear()
        builtins.__import__, os.stat = original_import, original_stat
        # The import system's own events, and the code objects every build makes for __code__.
        own = [event for event in events if event[0] not in ("import", "code.__new__")]
        report([own, imports, stats, module.get_database(), runs_get(module.get_database)])
        """)
    own, imports, stats, database, runs = result
    # The loader of the configuration opens its file through the parser, as the plain build does.
    assert own == [["open", str(install_tree.root / "config" / "varnelo_config.cfg")]]
    assert imports == [] and stats == []
    assert database == "sales_dw" and runs is not ANSWERS


def test_nothing_of_the_module_s_own_shows_to_introspection(install_tree):
    names = run(install_tree, f"""
        import gc
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        for name in dir(module):
            if name.startswith("get_") and name not in ("get_result_path", "get_model_save_path"):
                getattr(module, name)()
        shown = {{repr(kind) for kind in object.__subclasses__() if "proc_conf" in repr(kind)}}
        listed = {{repr(type(item)) for item in gc.get_objects()
                   if "proc_conf" in repr(type(item))}}
        listed |= {{repr(item) for item in gc.get_objects()
                    if isinstance(item, type) and "proc_conf" in repr(item)}}
        report(sorted(shown | listed))
        """)
    assert names == ["<class 'proc_conf.function'>"]


# ---- A collection in the middle of a first proof ----------------------------------------------

# What the callback does to the parser or its modules, freeing an object a first proof reads.
CHANGES = {
    "interpolation": "parser._interpolation = configparser.Interpolation()",
    "sections": "parser._sections = {k: dict(v) for k, v in parser._sections.items()}",
    "defaults": "parser._defaults = dict(parser._defaults)",
    "section": "parser._sections['raw_file'] = dict(parser._sections['raw_file'])",
    "parser class": "parser.__class__ = configparser.ConfigParser",
    "interpolation class": "parser._interpolation.__class__ = Expanding",
    "chain map": "configparser._ChainMap = type('ChainMap', (collections.ChainMap,), {})",
    "get": "configparser.RawConfigParser.get = lambda self, s, o, **k: 'patched'",
    "copied code": "configparser.BasicInterpolation.before_get.__code__ = "
                   "configparser.BasicInterpolation.before_get.__code__.replace()",
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES)
def test_a_collection_inside_a_first_proof_costs_at_most_the_proof(install_tree, monkeypatch,
                                                                   change):
    """The stock functions are given equal copies of their code, so that the next call proves
    afresh; the collection that starts after the call has begun, the first in one round, the
    second in the next and so on, makes one change once. Every reader gives what get gives before
    or after it, and the process lives, with freed memory poisoned so that a read of it shows."""
    # The sanitizer lane's allocator poisons freed memory already, and judges every leak.
    if not os.environ.get("PYTHONMALLOC"):
        monkeypatch.setenv("PYTHONMALLOC", "debug")
    config = install_tree.root / "config" / "varnelo_config.cfg"
    outcomes = run(install_tree, f"""
        import collections, configparser, gc
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        class Expanding(configparser.BasicInterpolation):
            pass
        stock = [configparser.RawConfigParser.get, configparser.RawConfigParser.optionxform,
                 configparser.RawConfigParser._unify_values,
                 configparser.BasicInterpolation.before_get,
                 configparser.BasicInterpolation._interpolate_some,
                 collections.ChainMap.__init__, collections.ChainMap.__getitem__]
        saved = (configparser._ChainMap, configparser.RawConfigParser.get)
        outcomes = []
        module.get_database()
        for collection in range(1, 17):
            for function in stock:
                function.__code__ = function.__code__.replace()
            configparser._ChainMap, configparser.RawConfigParser.get = saved
            # An interpolation of its own, which the change then frees.
            parser = type("Fresh", (configparser.ConfigParser,), {{}})(
                interpolation=configparser.BasicInterpolation())
            parser.read({str(config)!r}, encoding="utf-8")
            before = parser.get("raw_file", "database")
            started = []
            def callback(phase, info):
                if phase == "start" and armed:
                    started.append(True)
                    if len(started) == collection:
                        {change}
            armed = False
            module.g_cfg = parser
            gc.callbacks.append(callback)
            gc.set_threshold(1)
            armed = True
            try:
                answer = module.get_database()
            finally:
                armed = False
                gc.set_threshold(700, 10, 10)
                gc.callbacks.remove(callback)
            outcomes.append([collection, answer in (before, parser.get("raw_file", "database"))])
        report(outcomes)
        """)
    assert outcomes and all(same for _, same in outcomes), outcomes


# ---- How long the codes examined live ---------------------------------------------------------

# Whose code is swapped, and how the reads meet it: where they can recognise it, or where each
# only meets it, since the lookup of g_cfg compares a key that is no exact str (ChainMap's codes,
# examined first, are then all a read meets); and whether the reads then answer alone.
NOT_EXACT = "module.__dict__[Key('unrelated')] = None"
MEETINGS = {
    "get recognised": ("configparser.RawConfigParser.get", "", True),
    "ChainMap recognised": ("collections.ChainMap.__init__", "", True),
    "ChainMap met only": ("collections.ChainMap.__init__", NOT_EXACT, False),
}


@pytest.mark.parametrize("function, meeting, answers", MEETINGS.values(), ids=MEETINGS)
def test_a_code_swapped_out_is_freed_at_the_swap(install_tree, function, meeting, answers):
    """The module keeps no code it has examined alive: the weakref callback of the code runs as
    the swap lets it go, as under the plain build, and the copy swapped in is recognised in
    turn."""
    result = run(install_tree, f"""
        import collections, configparser, weakref
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        class Key(str):
            pass
        {meeting}
        function = {function}
        function.__code__ = function.__code__.replace()
        for _ in range(3):
            module.get_database()
        freed = []
        ref = weakref.ref(function.__code__, freed.append)
        function.__code__ = function.__code__.replace()
        report([len(freed), module.get_database(), runs_get(module.get_database)])
        """)
    assert result == [1, "sales_dw", not (ANSWERS and answers)]


def test_a_code_made_where_a_freed_stock_one_was_is_not_taken_for_it(install_tree):
    """get's stock code is freed, and a changed code made next takes its address where the
    allocator reuses the block it freed last (3.9 and 3.10, whose codes are all of one size): the
    readers run the changed code."""
    result = run(install_tree, f"""
        import configparser
        from {MODULE.rsplit(".", 1)[0]} import proc_conf as module
        get = configparser.RawConfigParser.get
        module.get_database()
        module.get_database()
        stock = id(get.__code__)
        namespace = {{}}
        exec("def get(self, section, option, **keywords):\\n    return 'changed'\\n", namespace)
        # The function made stays in a cycle with its namespace, so that nothing more is freed.
        get.__code__ = namespace["get"].__code__.replace()
        get.__code__ = get.__code__.replace()
        report([module.get_database(), id(get.__code__) == stock])
        """)
    assert result[0] == "changed"
    # The system allocator (the sanitizer lane's PYTHONMALLOC=malloc) gives no block back so soon.
    assert result[1] or sys.version_info >= (3, 11) or os.environ.get("PYTHONMALLOC") == "malloc"
