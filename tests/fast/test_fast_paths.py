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
import random
import sys
import textwrap
import types

import pytest

from conftest import PLAIN



@pytest.fixture
def module(proc_conf, bind_config):
    """The module, its whole namespace restored afterwards."""
    return proc_conf


@pytest.fixture(scope="session")
def hooks(native_hooks_directory):
    """The directory of tests/native/hooks.c built for the running interpreter, for a child."""
    return str(native_hooks_directory)


def code(*parts):
    """Script parts, each indented as it likes, as one script at the left margin."""
    return "\n".join(textwrap.dedent(part).strip("\n") for part in parts) + "\n"


def error_of(thunk):
    try:
        thunk()
    except Exception as error:
        return type(error), str(error)
    return None


# ---- Work the interpreter runs between bytecodes ----------------------------------------------

# Each setup binds `arm` to a native callable that makes one kind of work pending, and may
# replace `run(call)`, which makes the call; the work appends to `seen` the code names of the
# frames it ran in, innermost first. The reader call follows arm on one native path (a map over
# calls), so that no bytecode runs between the two; and likewise the direct call of get.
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
    attempts = []
    for _ in range(ATTEMPTS):
        results = []
        # The last call finds the proof that the first made in place.
        for reader, section, key in [(module.get_database, "raw_file", "database"),
                                     (module.get_epoch, "train", "epoch"),
                                     (module.get_database, "raw_file", "database")]:
            direct = functools.partial(parser.get, section, key)
            results.append([inside_get(direct), inside_get(reader)])
        attempts.append(results)
    report(attempts)
"""
# A request to drop the GIL depends on the other thread's timing, which a loaded machine can
# upset for the direct call and the reader alike: each call has a few attempts to meet it.
ATTEMPTS = 4


# A remote debugger's script (PEP 768) runs at the same check; here this process sends it itself.
REMOTE_CALL = """
    import os, tempfile
    script = os.path.join(tempfile.mkdtemp(), "remote.py")
    with open(script, "w") as file:
        file.write("import __main__, sys\\n"
                   "__main__.seen.append(__main__.names(sys._getframe(1)))\\n")
    arm = functools.partial(sys.remote_exec, os.getpid(), script)
    """


@pytest.mark.parametrize("setup", [*PENDING.values(), pytest.param(
    REMOTE_CALL, id="remote call", marks=pytest.mark.skipif(
        not hasattr(sys, "remote_exec"), reason="sys.remote_exec came in 3.14"))],
    ids=[*PENDING, "remote call"])
def test_pending_work_runs_inside_get(install_tree, setup):
    """The work runs in the frames of get that it runs in when get is called directly."""
    script = PENDING_SCRIPT.replace("    {setup}\n", textwrap.indent(code(setup), " " * 4))
    script = script.replace("range(ATTEMPTS)", f"range({ATTEMPTS})")
    attempts = install_tree.run(script).report
    for call in range(len(attempts[0])):
        met = [attempt[call] for attempt in attempts if attempt[call][0]]
        assert met and all(expected[-1] == "get" for expected, _ in met), attempts
        assert any(actual == expected for expected, actual in met), attempts


def test_a_reader_answered_from_the_dictionaries_starts_no_collection(install_tree):
    """When the collector runs is no part of what the readers keep: get's own allocations start
    collections while its frames run (with the threshold at one allocation), a reader answered from
    the dictionaries allocates nothing and starts none."""
    result = install_tree.run(
        """
        import gc, sys
        from src.preprocessor import proc_conf as module
        parser = module.g_cfg
        for _ in range(3):
            module.get_database()
        inside = []
        def callback(phase, info):
            if phase == "start":
                inside.append(True)
        gc.callbacks.append(callback)
        results = []
        for call in [lambda: parser.get("raw_file", "database"), module.get_database]:
            del inside[:]
            gc.set_threshold(1)
            try:
                call()
            finally:
                gc.set_threshold(700, 10, 10)
            results.append(any(inside))
        gc.callbacks.remove(callback)
        report(results)
        """
    )
    direct, reader = result.report
    assert direct
    assert reader is PLAIN


@pytest.mark.skipif(sys.version_info < (3, 14), reason="concurrent.interpreters came in 3.14")
def test_a_second_interpreter_is_refused_the_import_and_the_first_keeps_answering(install_tree):
    """The fast paths keep what they proved for one interpreter: another one, made by
    concurrent.interpreters after the first has answered from the dictionaries, is refused the
    import, and the first answers as get does afterwards."""
    result = install_tree.run(
        f"""
        from concurrent import interpreters
        from src.preprocessor import proc_conf as module
        parser = module.g_cfg
        first = [module.get_database(), module.get_database()]
        second = interpreters.create()
        try:
            second.exec("import sys; sys.path.insert(0, {str(install_tree.root)!r}); "
                        "from src.preprocessor import proc_conf")
            refused = None
        except interpreters.ExecutionFailed as failure:
            refused = failure.excinfo.type.__name__
        finally:
            second.close()
        parser.set("raw_file", "database", "edited")
        report([first, refused, module.get_database(), parser.get("raw_file", "database")])
        """
    )
    first, refused, after, direct = result.report
    assert first == ["sales_dw", "sales_dw"]
    assert refused == "ImportError"
    assert after == direct == "edited"


# ---- Observers of frames ----------------------------------------------------------------------

def test_an_eval_frame_function_sees_every_frame_of_get(install_tree, hooks):
    """The frames handed to an eval-frame function (PEP 523) during a reader call are those that
    a direct call of get hands it."""
    result = install_tree.run(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import hooks
        from src.preprocessor import proc_conf as module
        parser = module.g_cfg
        frames = []
        for call in [lambda: parser.get("raw_file", "database"), module.get_database,
                     lambda: parser.get("train", "epoch"), module.get_epoch]:
            hooks.start_recording()
            try:
                call()
            finally:
                frames.append(hooks.stop_recording())
        report(frames)
        """,
        args=(hooks,),
    )
    direct_text, text, direct_number, number = result.report
    # The lambdas' own frames are the calls' own, not get's.
    assert direct_text[0] == "<lambda>" and direct_number[0] == "<lambda>"
    assert {"get", "before_get"} <= set(direct_text[1:])
    assert text == direct_text[1:]
    assert number == direct_number[1:]


def local_events_of(function):
    return lambda monitoring, tool, events: monitoring.set_local_events(
        tool, function().__code__, events)


# Events of every code object, or of one function that get runs alone; set after the readers
# have proved the parser, so that only the check at each call can see them.
# Each with the code names it must see start.
MONITORED = {
    "every code": (lambda monitoring, tool, events: monitoring.set_events(tool, events),
                   {"get", "_unify_values", "before_get", "__getitem__"}),
    "get": (local_events_of(lambda: configparser.RawConfigParser.get), {"get"}),
    "_unify_values": (local_events_of(lambda: configparser.RawConfigParser._unify_values),
                      {"_unify_values"}),
    "before_get": (local_events_of(lambda: configparser.BasicInterpolation.before_get),
                   {"before_get"}),
    "ChainMap.__getitem__": (local_events_of(lambda: configparser._ChainMap.__getitem__),
                             {"__getitem__"}),
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring came in 3.12")
@pytest.mark.parametrize("watch, expected", MONITORED.values(), ids=MONITORED)
def test_sys_monitoring_sees_get(module, watch, expected):
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    started = []
    module.get_database()
    monitoring.use_tool_id(tool, "test_fast_paths")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START,
                                     lambda code, offset: started.append(code.co_name))
        watch(monitoring, tool, monitoring.events.PY_START)
        module.get_database()
        watch(monitoring, tool, 0)
    finally:
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    assert expected <= set(started)


# Every event that sys.monitoring names, of which those it takes for one code object are set on
# get's alone: 3.14 and 3.15 add such events (branches taken, C calls) to the ones of 3.12.
MONITORING_EVENTS = sorted(name for name in dir(getattr(sys, "monitoring", None) and
                                                sys.monitoring.events)
                           if name.isupper() and name != "NO_EVENTS")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring came in 3.12")
def test_each_event_of_get_s_own_code_is_seen(module):
    """A tool that receives any one event of get's code alone sees the reader's call as it sees
    a direct call of get: the same number of events."""
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    code = configparser.RawConfigParser.get.__code__
    parser = module.g_cfg
    module.get_database()
    counts, seen = {}, []
    monitoring.use_tool_id(tool, "test_fast_paths")
    try:
        for name in MONITORING_EVENTS:
            event = getattr(monitoring.events, name)
            monitoring.register_callback(tool, event, lambda *arguments: seen.append(True))
            try:
                monitoring.set_local_events(tool, code, event)
            except ValueError:  # an event of every code only
                monitoring.register_callback(tool, event, None)
                continue
            try:
                del seen[:]
                parser.get("raw_file", "database")
                direct = len(seen)
                del seen[:]
                module.get_database()
                counts[name] = (direct, len(seen))
            finally:
                monitoring.set_local_events(tool, code, 0)
                monitoring.register_callback(tool, event, None)
    finally:
        monitoring.free_tool_id(tool)
    assert {name: count for name, count in counts.items() if count[0] != count[1]} == {}
    assert counts["PY_START"][0] > 0
    if sys.version_info >= (3, 14):
        assert counts["BRANCH_LEFT"][0] + counts["BRANCH_RIGHT"][0] > 0, counts


# A tool's callback disables its event at each location where it fires (DISABLE), and the tool
# stops; readers run; it starts again without restart_events(). The interpreter instruments a
# code again only when it runs, and puts the disabled events back only where the code ran while
# the tool's events were off: what the tool sees after it starts again tells whether get ran in
# between. Each a way to stop and start, the second handing the id to a new tool.
DISABLED_EVENTS = """
    import sys
    from src.preprocessor import proc_conf as module
    parser = module.g_cfg
    direct = lambda: parser.get("train", "epoch")
    call = module.get_epoch if sys.argv[1] == "reader" else direct
    monitoring = sys.monitoring
    tool, event = monitoring.PROFILER_ID, getattr(monitoring.events, sys.argv[2])
    seen = []
    def callback(code, *position):
        if code.co_filename != "<string>":  # the script's own
            seen.append([code.co_name, *position])
        return monitoring.DISABLE
    def start():
        monitoring.register_callback(tool, event, callback)
        monitoring.set_events(tool, event)
    for _ in range(3):
        call()
    monitoring.use_tool_id(tool, "disabling")
    start()
    call()
    monitoring.set_events(tool, 0)
    {stop}
    for _ in range(3):
        call()
    {resume}
    del seen[:]
    start()
    call()
    report(seen)
    """
# name: (stop, resume)
STOPS = {"events off": ("", ""),
         "tool freed": ("monitoring.free_tool_id(tool)",
                        "monitoring.use_tool_id(tool, 'another')")}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring came in 3.12")
@pytest.mark.parametrize("event", ["PY_START", "LINE"])
@pytest.mark.parametrize("stop, resume", STOPS.values(), ids=STOPS)
def test_events_a_tool_disabled_come_back_as_after_get(install_tree, stop, resume, event):
    script = DISABLED_EVENTS.replace("{stop}", stop).replace("{resume}", resume)
    seen, expected = (install_tree.run(script, args=(call, event)).report
                      for call in ["reader", "direct"])
    assert {name for name, *_ in expected} >= {"get", "before_get", "__getitem__"}
    assert seen == expected


# ---- Hooks that appear on classes after a proof -----------------------------------------------

# Each script: `setup` before the first reader call, `change` after it; `log` collects what the
# added hooks saw. The reader must answer as get, and the hooks must see what they see in a direct
# call of get: the same number of entries.
AFTER_A_PROOF = """
    import collections, configparser
    from src.preprocessor import proc_conf as module
    log = []
    {setup}
    parser = module.g_cfg
    first = module.get_database()
    {change}
    # Let the interpreter's own specialisation of get's code settle first (3.11 on), so that the
    # direct call and the reader's meet the same code.
    for _ in range(50):
        try:
            parser.get("raw_file", "database")
        except Exception:
            pass
    direct = lambda: parser.get("raw_file", "database")
    rounds = []
    for _ in range(3):
        outcomes = []
        for call in [direct, {second}]:
            del log[:]
            try:
                outcomes.append(repr(call()))
            except Exception as error:
                outcomes.append(repr(error))
            outcomes.append(len(log))
        rounds.append(outcomes[2:])
    report([first, rounds])
"""

DESCRIPTOR = """
    class Descriptor:
        def __get__(self, instance, owner):
            return self
    """


def descriptor_made_data(name):
    """After the proof: the descriptor's class gains __set__, and a __get__ that logs."""
    return code(f"""
    def get(self, instance, owner):
        log.append("get")
        return self if instance is None else vars(instance)[{name!r}]
    def set(self, instance, value):
        vars(instance)[{name!r}] = value
    Descriptor.__get__ = get
    Descriptor.__set__ = set
    """)


def parser_with_descriptor(name):
    """A parser class that holds a non-data descriptor for `name`; the instance's value wins."""
    return code(DESCRIPTOR, f"""
    class Parser(configparser.ConfigParser):
        {name} = Descriptor()
    module.g_cfg = Parser()
    module.g_cfg.read("config/varnelo_config.cfg", encoding="utf-8")
    """)


LOGGING_CALL = """
    def call(cls, *arguments, **keywords):
        log.append(cls.__name__)
        return type(collections.ChainMap).__call__(cls, *arguments, **keywords)
    Meta.__call__ = call
    """


# A dictionary key that compares as object does until its class gains a logging __eq__; its
# hash is that of the name looked up.
KEY_CLASS = """
    class Key:
        def __init__(self, name):
            self.name = name
        def __hash__(self):
            return hash(self.name)
        def __repr__(self):
            return "Key(%r)" % self.name
    def put_before(dictionary, name):
        '''A key that a lookup of name meets before name's own entry.'''
        value = dictionary.pop(name)
        dictionary[Key(name)] = None
        dictionary[name] = value
    """

LOGGING_EQ = """
    def eq(self, other):
        log.append(other)
        return NotImplemented
    Key.__eq__ = eq
    """

# name: (setup, change). Nothing that get reads from the interpolation object goes through a
# descriptor other than a function, whose type cannot change; it has no case here.
HOOKS_AFTER_A_PROOF = {
    "the ChainMap class's metaclass gains __call__": (
        """
        class Meta(type(collections.ChainMap)):
            pass
        class Chain(collections.ChainMap, metaclass=Meta):
            pass
        configparser._ChainMap = Chain
        """, LOGGING_CALL),
    **{f"the class of the parser's descriptor for {name} gains __set__": (
        parser_with_descriptor(name), descriptor_made_data(name))
       for name in ["_sections", "_defaults", "_interpolation"]},
    "the class of ChainMap's descriptor for maps gains __set__": (
        code(DESCRIPTOR, """
        class Chain(collections.ChainMap):
            maps = Descriptor()
        configparser._ChainMap = Chain
        """), descriptor_made_data("maps")),
    **{f"the class of a key of {where} gains __eq__": (code(KEY_CLASS, put), LOGGING_EQ)
       for where, put in [
           ("_sections", "put_before(module.g_cfg._sections, 'raw_file')"),
           ("the section", "put_before(module.g_cfg._sections['raw_file'], 'database')"),
           ("the parser's __dict__", "put_before(vars(module.g_cfg), '_sections')"),
           ("the interpolation's __dict__",
            "vars(module.g_cfg._interpolation)[Key('_interpolate_some')] = None"),
           ("configparser's namespace", "put_before(vars(configparser), '_ChainMap')"),
           ("collections' namespace", "vars(collections)[Key('list')] = None"),
       ]},
}


def run_after_a_proof(install_tree, setup, change):
    """The reader's outcomes in rounds after the change, each beside that of a direct call of get
    made at the same point of a second, otherwise identical run: from 3.14 on the interpreter
    retries specialising get's attribute reads every few dozen calls, and a retry looks the name
    up once more, hooks and all. Both runs hash alike, so that their dictionaries do too."""
    script = AFTER_A_PROOF.replace("    {setup}\n", textwrap.indent(code(setup), " " * 4))
    script = script.replace("    {change}\n", textwrap.indent(code(change), " " * 4))
    env = {"PYTHONHASHSEED": str(random.randrange(1, 2**32))}
    first, rounds = install_tree.run(script.replace("{second}", "module.get_database"),
                                     env=env).report
    _, expected = install_tree.run(script.replace("{second}", "direct"), env=env).report
    return first, [[answer, direct, logged, direct_log]
                   for (answer, logged), (direct, direct_log) in zip(rounds, expected)]


@pytest.mark.parametrize("setup, change", HOOKS_AFTER_A_PROOF.values(), ids=HOOKS_AFTER_A_PROOF)
def test_a_hook_added_after_a_proof_runs(install_tree, setup, change):
    first, rounds = run_after_a_proof(install_tree, setup, change)
    assert first == "sales_dw"
    for answer, expected, logged, expected_log in rounds:
        assert (answer, logged) == (expected, expected_log)
    if not any(expected_log for *_, expected_log in rounds):
        # From 3.11 on an attribute read specialised on the dictionary's entry compares no key.
        pytest.skip("the direct call of get does not run the hook on this version")


# ---- The stock functions, and how ChainMap makes its instances --------------------------------

# (owner, function, donor): each donor has the name and the parameters of the function it stands
# in for, and gives the marker where the stock code would read the parser.
DONORS = {
    "RawConfigParser.get": ("configparser.RawConfigParser", "get", """
        def get(self, section, option, *, raw=False, vars=None, fallback=None):
            return "marker"
        """),
    "RawConfigParser._unify_values": ("configparser.RawConfigParser", "_unify_values", """
        def _unify_values(self, section, vars):
            return {"database": "marker"}
        """),
    "BasicInterpolation.before_get": ("configparser.BasicInterpolation", "before_get", """
        def before_get(self, parser, section, option, value, defaults):
            return "marker"
        """),
    "BasicInterpolation._interpolate_some": (
        "configparser.BasicInterpolation", "_interpolate_some", """
        def _interpolate_some(self, parser, option, accum, rest, section, map, depth):
            accum.append("marker")
        """),
    "ChainMap.__init__": ("collections.ChainMap", "__init__", """
        def __init__(self, *maps):
            self.maps = [{"database": "marker"}]
        """),
    "ChainMap.__getitem__": ("collections.ChainMap", "__getitem__", """
        def __getitem__(self, key):
            return "marker"
        """),
}


@pytest.mark.parametrize("when", ["before the import", "before the first call"])
@pytest.mark.parametrize("owner, name, donor", DONORS.values(), ids=DONORS)
def test_a_stock_function_with_other_code(install_tree, owner, name, donor, when):
    """Code put into a stock function before anything was proved runs as get runs it."""
    swap = textwrap.dedent(donor) + f"{owner}.{name}.__code__ = {name}.__code__\n"
    importing = "from src.preprocessor import proc_conf as module\n"
    first, then = (swap, importing) if when == "before the import" else (importing, swap)
    result = install_tree.run(
        "import collections, configparser\n" + first + then + textwrap.dedent(
            """
            answer = module.get_database()
            report([answer, module.g_cfg.get("raw_file", "database")])
            """
        )
    )
    answer, expected = result.report
    assert expected == "marker"
    assert answer == expected


CHAIN_MAP = """
    class Base(collections.ChainMap):
        pass
    class Chain(Base):
        pass
    configparser._ChainMap = Chain
    """
FINALISER = """
    def finalise(self):
        log.append("finalised")
    """

# name: (setup, change)
CHAIN_MAP_CHANGES = {
    "made abstract": (CHAIN_MAP, "Chain.__abstractmethods__ = frozenset({'missing'})"),
    "given a finaliser": (CHAIN_MAP, code(FINALISER, "Chain.__del__ = finalise")),
    "given a finaliser on a base": (CHAIN_MAP, code(FINALISER, "Base.__del__ = finalise")),
}


@pytest.mark.parametrize("setup, change", CHAIN_MAP_CHANGES.values(), ids=CHAIN_MAP_CHANGES)
def test_the_chain_map_get_makes(install_tree, setup, change):
    """What making and dropping the ChainMap does in get, the reader does too: an abstract class
    refuses to be made, a finaliser runs."""
    first, rounds = run_after_a_proof(install_tree, setup, change)
    assert first == "sales_dw"
    for answer, expected, logged, expected_log in rounds:
        assert (answer, logged) == (expected, expected_log)


# ---- What a reader leaves behind --------------------------------------------------------------

def has_instance_dict(obj, marker_name=None):
    """Whether obj's instance dictionary exists, seen without making it: the collector visits it
    only once it is made (from 3.11 on, attributes live in the object until something asks for
    the dictionary). The parser's is told from the dictionaries among its attribute values by
    the entry for _sections."""
    for referent in gc.get_referents(obj):
        if type(referent) is dict and (
                marker_name is None or referent.get(marker_name) is getattr(obj, marker_name)):
            return True
    return False


def fresh_parser(factory=configparser.ConfigParser):
    parser = factory(interpolation=configparser.BasicInterpolation())
    parser.read_string("[raw_file]\ndatabase = db\n")
    return parser


@pytest.mark.parametrize("which, marker_name", [("interpolation", None), ("parser", "_sections")])
def test_a_reader_makes_no_instance_dict_that_get_leaves_unmade(module, which, marker_name):
    """The parser's own __init__ makes its dictionary (its converters list dir() of it), so only
    the interpolation's can differ; the parser stays as the case that must not."""
    def observed(parser):
        target = parser._interpolation if which == "interpolation" else parser
        return has_instance_dict(target, marker_name)

    probe = configparser.BasicInterpolation()
    unmade = not has_instance_dict(probe)
    vars(probe)
    if not (unmade and has_instance_dict(probe)):
        # 3.13 keeps the attributes in the object even once the dictionary is made.
        pytest.skip("the collector does not show whether an instance dict is made")
    direct = fresh_parser()
    direct.get("raw_file", "database")
    read = fresh_parser()
    module.g_cfg = read
    assert module.get_database() == "db"
    assert observed(read) == observed(direct)


def store_sections(parser, sections):
    parser._sections = sections


# From 3.14 on a RawConfigParser keeps its attributes in values that its dictionary shares, where
# a ConfigParser's dictionary holds them itself.
@pytest.mark.parametrize("factory", [configparser.ConfigParser, configparser.RawConfigParser],
                         ids=["ConfigParser", "RawConfigParser"])
@pytest.mark.parametrize("dictionary_made", [False, True], ids=["values alone", "shared values"])
def test_a_store_into_the_parser_s_attributes_is_seen(module, dictionary_made, factory):
    """A store of the parser's attributes, also by the interpreter's specialised store once it has
    warmed up (from 3.11 on), and through its dictionary, made before or not: every reader call
    sees it."""
    parser = fresh_parser(factory)
    if dictionary_made:
        vars(parser)
    module.g_cfg = parser
    for round_ in range(50):
        assert module.get_database() == ("db" if round_ == 0 else f"db{round_ - 1}")
        store_sections(parser, {"raw_file": {"database": f"db{round_}"}})
    vars(parser)["_sections"] = {"raw_file": {"database": "through the dictionary"}}
    assert module.get_database() == "through the dictionary"


# ---- The namespace lookups of g_cfg and DataType ----------------------------------------------

class Odd(str):
    """A namespace key that a lookup of `name` must compare with; it logs every comparison."""

    def __new__(cls, name, log):
        key = super().__new__(cls, "odd " + name)
        key.name, key.log = name, log
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(self.name)
        return False


# reader, its arguments (by the name of a member), and the names it looks up per call: once per
# read of the parser, and DataType once per member compared (the peer's `DataType.Q == data_type`).
NAMESPACE_LOOKUPS = [
    ("get_database", None, {"g_cfg": 1}),
    ("get_query_log_timestamp", None, {"g_cfg": 2}),
    ("get_result_path", "Q_MV", {"DataType": 3, "g_cfg": 1}),
    ("get_result_path", "Q", {"DataType": 1, "g_cfg": 1}),
]


@pytest.mark.parametrize("name, member, lookups", NAMESPACE_LOOKUPS)
def test_each_call_looks_its_names_up_in_the_namespace(module, name, member, lookups):
    """Every call compares the odd keys as often as plain lookups of its names do."""
    namespace, log = vars(module), []
    arguments = () if member is None else (getattr(module.DataType, member),)
    reader = getattr(module, name)
    for looked_up in lookups:
        value = namespace.pop(looked_up)
        namespace[Odd(looked_up, log)] = None
        namespace[looked_up] = value
    per_lookup = {}
    for looked_up in lookups:
        del log[:]
        namespace[looked_up]
        per_lookup[looked_up] = len(log)
    assert all(per_lookup.values())
    expected = sorted(looked_up for looked_up, count in lookups.items()
                      for _ in range(count * per_lookup[looked_up]))
    for _ in range(3):
        del log[:]
        reader(*arguments)
        assert sorted(log) == expected


# ---- Method lookup of get ---------------------------------------------------------------------

class SetItem:
    get = dict.__setitem__


class Keys(dict):
    get = dict.keys


@pytest.mark.parametrize("kind", [SetItem, Keys])
@pytest.mark.parametrize("name", ["get_database", "get_epoch", "get_result_path",
                                  "get_query_log_timestamp"])
def test_get_found_on_the_class_is_called_as_attribute_lookup_gives_it(module, kind, name):
    module.g_cfg = parser = kind()
    expected = error_of(lambda: getattr(parser, "get")("raw_file", "database"))
    assert expected is not None
    assert error_of(getattr(module, name)) == expected


def answering(text):
    return lambda section, key: text


def instance_get():
    """A parser of a class of its own, `get` stored on it as a program stores it."""
    parser = type("Instance", (), {})()
    parser.get = answering("instance")
    return parser


def class_get():
    kind = type("Method", (), {"get": lambda self, section, key: "class"})
    return kind()


def with_dictionary(parser):
    vars(parser)  # its attributes move into a dictionary (3.11 and 3.12)
    return parser


def shadowed_descriptor():
    """An instance `get` in front of a descriptor of the class that is not a data descriptor yet,
    in the instance's dictionary."""
    descriptor = type("NonData", (), {"__get__": lambda self, instance, owner: answering("descr")})
    parser = type("Shadowed", (), {"get": descriptor()})()
    parser.get = answering("instance")
    return with_dictionary(parser)


def odd_instance_dict(log):
    """A namespace whose dictionary holds a key that every lookup of `get` compares."""
    parser = types.SimpleNamespace()
    vars(parser)[Odd("get", log)] = None
    parser.get = answering("namespace")
    return parser


# How the parser is made, and a change after the readers have looked `get` up on it.
MADE = {
    "namespace": lambda log: types.SimpleNamespace(get=answering("namespace")),
    "instance": lambda log: instance_get(),
    "instance with a dictionary": lambda log: with_dictionary(instance_get()),
    "class, instance with a dictionary": lambda log: with_dictionary(class_get()),
    "class": lambda log: class_get(),
    "odd key": odd_instance_dict,
    "shadowed descriptor": lambda log: shadowed_descriptor(),
}
CHANGES = {
    "none": lambda parser: None,
    "instance stores get": lambda parser: setattr(parser, "get", answering("stored")),
    "class gains a property": lambda parser: setattr(
        type(parser), "get", property(lambda self: answering("property"))),
    "class gains a method": lambda parser: setattr(
        type(parser), "get", lambda self, section, key: "method"),
    "dictionary replaced": lambda parser: setattr(parser, "__dict__", {"get": answering("new")}),
    "class replaced": lambda parser: setattr(parser, "__class__", type("Other", (), {
        "get": lambda self, section, key: "other class"})),
    "instance loses get": lambda parser: vars(parser).pop("get", None),
    "descriptor becomes a data descriptor": lambda parser: setattr(
        type(vars(type(parser))["get"]), "__set__", lambda self, instance, item: None),
}


# Changes that need a class or a dictionary of the parser's own.
OWN_CLASS = {"class gains a property", "class gains a method", "class replaced",
             "dictionary replaced"}


def outcome(thunk):
    error = error_of(thunk)
    return error if error else thunk()


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("made", MADE)
def test_a_kept_lookup_of_get_sees_every_change(module, made, change):
    """Each reader call looks `get` up as attribute lookup does after whatever changed."""
    if made in ("namespace", "odd key") and change in OWN_CLASS:
        pytest.skip("a namespace's class is built in, and its dictionary fixed")
    if change == "descriptor becomes a data descriptor" and made != "shadowed descriptor":
        pytest.skip("only that parser's class holds a descriptor of a class of its own")
    log = []
    parser = MADE[made](log)
    module.g_cfg = parser
    for _ in range(3):
        module.get_database()
    CHANGES[change](parser)
    for _ in range(3):
        del log[:]
        expected = outcome(lambda: parser.get("raw_file", "database"))
        compared = len(log)
        del log[:]
        assert outcome(module.get_database) == expected
        assert len(log) == compared


# ---- Version tags that come back --------------------------------------------------------------

# On 3.9 and 3.10 sys._clear_type_cache() restarts the numbering of version tags, so that a type
# changed after a reader marked it can carry the marked tag again. Each round clears the cache
# (`restarts` times), has the interpreter hand the marked types their tags again
# (tests/native/hooks.c), runs `after` and calls the reader; the expectation is worked out in
# Python after the call. `change` runs once, after the first reader call.
TAGS_COME_BACK = """
    import sys
    sys.path.insert(0, sys.argv[1])
    import hooks
    from src.preprocessor import proc_conf as module
    DataType = module.DataType
    log = []
    # The types the rounds mark, numbered again far enough from a restart for the rounds to hand
    # their tags out again.
    import configparser
    for kind in [DataType, type(DataType), configparser.RawConfigParser,
                 configparser.ConfigParser, configparser.BasicInterpolation]:
        for _ in range(50):
            getattr(type("Numbered", (), {}), "__no_such_attribute_for_tags__", None)
        type.__setattr__(kind, "_numbered", None)
        type.__delattr__(kind, "_numbered")
        getattr(kind, "__no_such_attribute_for_tags__", None)
    {setup}
    marked = [(kind, hooks.version_tag(kind)) for kind in marked_types]
    assert all(tag is not None for _, tag in marked)
    {change}
    rounds = []
    for _ in range(3):
        del log[:]
        for _ in range({restarts}):
            sys._clear_type_cache()
        landed = hooks.land_version_tags(marked)
        {after}
        try:
            answer = repr(call())
        except Exception as error:
            answer = repr(error)
        logged = len(log)
        del log[:]
        try:
            expected = repr(reference())
        except Exception as error:
            expected = repr(error)
        rounds.append([landed, answer, expected, logged, len(log)])
    report(rounds)
"""

MEMBERS = """
    def reference():
        members = [DataType.Q, DataType.MV, DataType.Q_MV]
        keys = ["query_csv", "mv_csv", "q_mv_csv"]
        key = next((k for m, k in zip(members, keys) if m == argument), "")
        return module.g_cfg.get("csv", key)
    call = lambda: module.get_result_path(argument)
    module.get_result_path(DataType.Q_MV)  # reads and keeps all three members
    marked_types = [DataType, type(DataType)]
    """

# name: (setup, change)
TAG_CASES = {
    "a member rebound": (MEMBERS, """
        type.__setattr__(DataType, "MV", DataType.Q_MV)
        argument = DataType.Q_MV
        """),
    "a member dropped and made anew": (MEMBERS, """
        import weakref
        dropped = weakref.ref(DataType.MV)
        type.__delattr__(DataType, "MV")
        del DataType._member_map_["MV"], DataType._value2member_map_[1]
        DataType._member_names_.remove("MV")
        assert dropped() is None, "the member outlives its removal"
        argument = object()
        type.__setattr__(DataType, "MV", argument)
        """),
    "RawConfigParser.get patched": ("""
        import configparser
        parser = module.g_cfg
        reference = lambda: parser.get("raw_file", "database")
        call = module.get_database
        call()
        marked_types = [type(parser), type(parser._interpolation)]
        """, """
        original = configparser.RawConfigParser.get
        def get(self, *arguments, **keywords):
            log.append(arguments)
            return original(self, *arguments, **keywords)
        configparser.RawConfigParser.get = get
        """),
}


# What the witness of restarts rests on, touched once the tags have landed (marks.hpp): Python
# looks its name up where 3.10 keeps the witness, and on the capsules' type that 3.9 keeps it on,
# which lookups must not tag again, and that type's dictionary changed through the one setter
# that does not refuse a static type.
AFTER_LANDING = {
    "one restart": (1, "pass"),
    "restarts in a row": (3, "pass"),
    "the witness looked up": (1, """
        import datetime
        for kind in (object, type(datetime.datetime_CAPI)):
            getattr(kind, "__proc_conf_witness__", None)
        """),
    "the capsules' type changed": (1, """
        import datetime
        type.__dict__["__abstractmethods__"].__set__(type(datetime.datetime_CAPI), frozenset())
        """),
}


@pytest.mark.skipif(sys.version_info >= (3, 11),
                    reason="from 3.11 on clearing the type cache leaves the numbering of tags")
@pytest.mark.parametrize("restarts, after", AFTER_LANDING.values(), ids=AFTER_LANDING)
@pytest.mark.parametrize("setup, change", TAG_CASES.values(), ids=TAG_CASES)
def test_a_tag_that_comes_back_after_a_change(install_tree, hooks, setup, change, restarts,
                                              after):
    script = TAGS_COME_BACK.replace("    {setup}\n", textwrap.indent(code(setup), " " * 4))
    script = script.replace("    {change}\n", textwrap.indent(code(change), " " * 4))
    script = script.replace("{restarts}", str(restarts))
    script = script.replace("        {after}\n", textwrap.indent(code(after), " " * 8))
    result = install_tree.run(script, args=(hooks,), check=False)
    assert result.returncode == 0, result.stderr
    for landed, answer, expected, logged, expected_log in result.report:
        assert landed  # the marked tags did come back
        assert (answer, logged) == (expected, expected_log)
