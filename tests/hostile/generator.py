"""Hostile programs: a parser read between steps that run code at every point a read may reach.

A program is data (JSON): a setup, the readers it watches and a list of steps, each a row of
ACTIONS with the parameters drawn for it. `render` turns it into a standalone script that prints
one JSON line per observation; two builds no caller can tell apart print the same lines. The same
seed and index give the same program on the same interpreter.
"""
import ast
import random
import sys

VERSION = sys.version_info[:2]

# What every program watches after each step: one reader of each kind.
READERS = ["get_epoch", "get_database", "get_learning_rate", "get_result_path",
           "get_query_log_timestamp"]

# Code a hook runs once, the first time it is reached, simplest first. `same` frees the parser and
# its dictionaries at once but binds an equal copy, so that it differs only where memory is wrong.
EFFECTS = {
    "nothing": "pass",
    "same": "rebind(copied(M.__dict__.get('g_cfg')))",
    "collect": "gc.collect()",
    "other": "rebind(fresh(epoch='33', database='other_db'))",
    "unbind": "M.__dict__.pop('g_cfg', None)",
    "value": "M.g_cfg._sections['train']['epoch'] = '44'",
    "edit_class": "type(M.g_cfg).hostile_mark = 1",
    "trace": "sys.settrace(tracer)",
    "signal": "os.kill(os.getpid(), signal.SIGUSR1)",
    "pending": "pending_call()",
    "patch_get": "CP.RawConfigParser.get = patched_get",
    "swap_code": "CP.RawConfigParser.get.__code__ = CP.RawConfigParser.get.__code__.replace()",
    "kwdefaults": "CP.RawConfigParser.get.__kwdefaults__.pop('fallback', None)",
    "read": "observe('hook')",
}
# Effects that keep every value the readers give. A collection falls where each build allocates,
# so a program that has a hook a collection sets off (a finaliser, a collector callback, a weakref
# on an object in a cycle, as parsers and classes are) gets only these.
TIMING_SAFE = ["nothing", "same", "collect"]
ANY_EFFECT = list(EFFECTS)
# Names the readers and get look up, for keys that collide with them.
CLASS_NAMES = ["get", "optionxform", "_unify_values", "_interpolation", "BOOLEAN_STATES",
               "before_get", "_sections", "_defaults"]
SECTION_NAMES = ["train", "raw_file", "csv"]
KEY_NAMES = ["epoch", "database", "learning_rate", "query_csv"]


class Row:
    """One hostile action: a code template, its parameters' choices (simplest first), the
    interpreters it applies to and the actions that set off what it prepared."""

    def __init__(self, action, code, /, since=(3, 9), then=(), weight=1, collected=False,
                 **choices):
        self.name, self.code, self.since = action, code, since
        self.then, self.weight, self.choices = then, weight, choices
        self.collected = collected

    def applies(self, version=VERSION):
        return version >= self.since


R = Row
ACTIONS = [
    # ---- code inside a lookup ----
    # a class key equal in hash to a name a proof looks up; the class then made g_cfg's
    R("class_collider", "M.g_cfg.__class__ = collider_class(type(M.g_cfg), {name!r}, once_{i})",
      then=("edit_class",), weight=3, name=CLASS_NAMES, effect=ANY_EFFECT),
    # the same in a class built with type(name, bases, d) and a fresh parser of it bound
    R("collider_parser", "M.g_cfg = fresh(cls=collider_class(CP.ConfigParser, {name!r}, once_{i}))",
      then=("edit_class",), weight=2, name=CLASS_NAMES, effect=ANY_EFFECT),
    # a key in the parser's _sections that collides with a section a reader asks for
    R("section_collider", "M.g_cfg._sections[Collider({name!r}, once_{i})] = {{}}",
      weight=2, name=SECTION_NAMES, effect=ANY_EFFECT),
    # a key in a section's dictionary that collides with an option
    R("option_collider", "M.g_cfg._sections['train'][Collider({name!r}, once_{i})] = '1'",
      weight=2, name=KEY_NAMES, effect=ANY_EFFECT),
    # a key in the module's namespace that collides with g_cfg or DataType
    R("module_collider", "M.__dict__[Collider({name!r}, once_{i})] = 0",
      name=["g_cfg", "DataType"], effect=ANY_EFFECT),
    # ---- collections and callbacks ----
    # every allocation may collect
    R("gc_threshold", "gc.set_threshold({n})", n=[1, 2, 700]),
    # cyclic garbage with a finaliser, collected wherever the next collection falls
    R("gc_finaliser", "cyclic_garbage(once_{i}); gc.set_threshold(1)", collected=True,
      then=("swap_code", "gc_threshold", "allocate"), weight=2, effect=TIMING_SAFE),
    # cyclic garbage whose finaliser runs the hook at every collection and leaves more of itself
    R("gc_renewing", "Renewing(effect_{i}); gc.set_threshold(1)", collected=True,
      then=("swap_code", "weakref", "rebind", "allocate"), weight=2, effect=["same", "nothing"]),
    # objects kept, so that the collector's count stands that much higher at the next read
    R("allocate", "KEEP.append([[] for _ in range({n})])", n=[1, 2, 3, 4, 5, 8]),
    # a collector callback
    R("gc_callback", "gc.callbacks.append(lambda phase, info: once_{i}())", collected=True,
      then=("gc_threshold",), effect=TIMING_SAFE),
    # a weakref callback on what a read uses, freed by its count when replaced
    R("weakref", "KEEP.append(weakref.ref({target}, lambda ref: once_{i}()))",
      then=("swap_code", "patch_get", "dicts"), weight=6,
      target=["CP.RawConfigParser.get.__code__", "CP.RawConfigParser.get",
              "M.g_cfg._interpolation"],
      effect=["same", "other", "unbind", "collect", "edit_class", "nothing"]),
    # a weakref callback on the parser or its class, which only a collection frees
    R("weakref_cycle", "KEEP.append(weakref.ref({target}, lambda ref: once_{i}()))",
      collected=True, then=("rebind", "reclass", "gc_threshold"), weight=2,
      target=["M.g_cfg", "type(M.g_cfg)"], effect=TIMING_SAFE),
    # ---- edits of what a proof rests on ----
    # get's code swapped for an equal copy or a changed one; the old one dropped
    R("swap_code", "CP.RawConfigParser.get.__code__ = {code}", weight=2,
      code=["CP.RawConfigParser.get.__code__.replace()",
            "CP.RawConfigParser.get.__code__.replace(co_name='get')", "changed_code()"]),
    # get's keyword-only defaults changed in place
    R("kwdefaults", "{edit}", weight=2,
      edit=["del CP.RawConfigParser.get.__kwdefaults__['fallback']",
            "CP.RawConfigParser.get.__kwdefaults__['raw'] = True",
            "CP.RawConfigParser.get.__kwdefaults__['vars'] = {'epoch': '55'}",
            "CP.RawConfigParser.get.__kwdefaults__['fallback'] = 'fb'",
            "CP.RawConfigParser.get.__kwdefaults__ = None"]),
    # get given positional defaults
    R("defaults", "CP.RawConfigParser.get.__defaults__ = ('train',)"),
    # a class attribute a read relies on replaced
    R("class_attr", "keep_class_values(); {edit}",
      edit=["CP.RawConfigParser.get = patched_get", "CP.RawConfigParser.optionxform = upper",
            "CP.ConfigParser._unify_values = CP.RawConfigParser._unify_values",
            "CP.RawConfigParser.BOOLEAN_STATES['yes'] = False",
            "CP.BasicInterpolation.before_get = CP.Interpolation.before_get",
            "CP.ConfigParser._DEFAULT_INTERPOLATION = CP.Interpolation()"]),
    # get wrapped, so that it runs code and then the stock get
    R("patch_get", "keep_class_values(); CP.RawConfigParser.get = hooked(STOCK_GET, once_{i})",
      effect=ANY_EFFECT),
    # a stock method a read calls wrapped to run code first
    R("hook_method", "keep_class_values(); {owner}.{name} = hooked({owner}.{name}, once_{i})",
      owner=["CP.BasicInterpolation", "CP.RawConfigParser", "CP._ChainMap"],
      name=["before_get", "optionxform", "_unify_values", "__getitem__"], effect=ANY_EFFECT),
    # the parser's class changed under it
    R("reclass", "M.g_cfg.__class__ = {cls}",
      cls=["CP.RawConfigParser", "type('Sub', (CP.ConfigParser,), {})", "CP.ConfigParser"]),
    # the bases of the parser's (own) class changed
    R("rebase", "M.g_cfg.__class__ = type('Sub', (CP.ConfigParser,), {{}}); "
      "type(M.g_cfg).__bases__ = {bases}",
      bases=["(CP.RawConfigParser,)", "(CP.ConfigParser,)"]),
    # a class of the parser's changed, which moves its version
    R("edit_class", "type(M.g_cfg).hostile_mark = {i}"),
    # the numbering of type tags restarted, so that up to 3.10 a class changed next may get its
    # old tag back; then every direct subclass of object looked up, which must not make the
    # module take the restart for none
    R("type_cache", "{call}", then=("edit_class", "class_attr", "patch_get"),
      call=["sys._clear_type_cache()",
            "sys._clear_type_cache(); [getattr(t, 'hostile_mark', None) "
            "for t in object.__subclasses__()]"]),
    # ChainMap replaced where configparser finds it
    R("chainmap", "CP._ChainMap = {value}",
      value=["type('CM', (collections.ChainMap,), {})", "collections.ChainMap"]),
    # optionxform on the instance
    R("optionxform", "M.g_cfg.optionxform = {value}", value=["str", "upper", "str.lower"]),
    # the parser's dictionaries replaced or changed in place
    R("dicts", "{edit}", weight=2,
      edit=["M.g_cfg._sections = dict(M.g_cfg._sections)",
            "M.g_cfg._sections['train']['epoch'] = '21'",
            "M.g_cfg._sections['train'] = dict(M.g_cfg._sections['train'], epoch='22')",
            "M.g_cfg._defaults['epoch'] = '23'", "M.g_cfg._defaults = {'database': 'd'}",
            "del M.g_cfg._sections['raw_file']['database']",
            "M.g_cfg._interpolation = CP.ExtendedInterpolation()"]),
    # a new parser bound to g_cfg, freeing the old one
    R("rebind", "M.g_cfg = {value}", value=["fresh()", "fresh(epoch='31')", "CP.ConfigParser()"]),
    # ---- tools ----
    # a trace or profile function switched on or off
    R("trace", "{call}", call=["sys.settrace(tracer)", "sys.settrace(None)",
                               "sys.setprofile(profiler)", "sys.setprofile(None)"]),
    # a monitoring tool whose callbacks return DISABLE
    R("monitoring", "monitor({events!r}, {local!r})", since=(3, 12), weight=2,
      then=("monitoring_stop",), events=["PY_START", "LINE", "CALL", "PY_RETURN"],
      local=[False, True]),
    # the tool stopped, then started again, with or without restart_events()
    R("monitoring_stop", "monitor_stop({restart!r})", since=(3, 12), then=("monitoring_start",),
      restart=[True, False]),
    R("monitoring_start", "monitor_start()", since=(3, 12)),
    # ---- interpreter state ----
    # a signal handler, run at the next check between bytecodes
    R("signal", "signal.signal(signal.SIGUSR1, lambda n, f: once_{i}()); "
      "os.kill(os.getpid(), signal.SIGUSR1)", effect=TIMING_SAFE),
    # a pending call, run at the next check between bytecodes
    R("pending_call", "pending_call()"),
    # readers called this near the recursion limit
    R("recursion", "ROOM[0] = {room}", room=[40, 20, 16, 12, 6, 0]),
    # readers called from another thread while this one waits
    R("thread", "in_thread(observe_quietly)"),
    # a second interpreter, which imports the module and configparser of its own
    R("interpreter", "second_interpreter()", since=(3, 12)),
    # ---- watchers, from 3.12 ----
    # another extension's watcher on dictionaries a read uses, whose callback runs code
    R("foreign_watcher", "foreign_watcher(once_{i}, {dicts})", since=(3, 12), weight=2,
      then=("dicts", "rebind", "patch_get"),
      dicts=["M.g_cfg._sections['train']", "M.__dict__", "M.g_cfg._sections",
             "CP.RawConfigParser.get.__kwdefaults__", "vars(M.g_cfg)"],
      effect=["read", "nothing", "trace", "pending"]),  # a callback may not change dictionaries
    # every dict, type or function watcher cleared by someone else
    R("clear_watchers", "clear_watchers({kinds!r})", since=(3, 12), weight=3,
      kinds=[["Dict", "Type", "Function"], ["Dict"], ["Type"], ["Function"]]),
]
BY_NAME = {row.name: row for row in ACTIONS}

SETUPS = ["stock", "raw", "subclass"]


def draw_step(rng, row, index):
    params = {name: rng.choice(values) for name, values in row.choices.items()}
    return [row.name, params]


def program(seed, index, version=VERSION):
    """The program of (seed, index): drawn whole before anything runs."""
    rng = random.Random("%s:%d" % (seed, index))
    rows = [row for row in ACTIONS if row.applies(version)]
    weights = [row.weight for row in rows]
    steps = []
    for _ in range(rng.randint(1, 6)):
        row = rng.choices(rows, weights)[0]
        steps.append(draw_step(rng, row, len(steps)))
        # what the row prepared is often set off right after, or a step later
        followers = [BY_NAME[name] for name in row.then if BY_NAME[name].applies(version)]
        while followers and rng.random() < 0.8:
            if rng.random() < 0.3:
                other = rng.choices(rows, weights)[0]
                steps.append(draw_step(rng, other, len(steps)))
            row = rng.choice(followers)
            steps.append(draw_step(rng, row, len(steps)))
            followers = [BY_NAME[name] for name in row.then if BY_NAME[name].applies(version)]
    if any(BY_NAME[name].collected for name, _ in steps):
        # and no recursion limit near, which the hook's own frames would meet at such a moment
        steps = [step for step in steps if step[0] != "recursion"]
        for name, params in steps:
            if params.get("effect") not in (None, *TIMING_SAFE):
                safe = [e for e in BY_NAME[name].choices["effect"] if e in TIMING_SAFE]
                params["effect"] = safe[-1]
    return {"setup": rng.choice(SETUPS), "readers": list(READERS), "steps": steps}


# ---- Rendering --------------------------------------------------------------------------------

HEADER = '''\
import collections, configparser as CP, gc, json, os, re, signal, sys, threading, weakref
from src.preprocessor import proc_conf as M

KEEP, EVENTS, ROOM, MON, HOOKED, FOREIGN = [], [], [None], {}, [0], []
STOCK_GET = CP.RawConfigParser.get
signal.signal(signal.SIGUSR1, lambda number, frame: EVENTS.append(["signal", frame.f_code.co_name]))
BASE = {s: dict(M.g_cfg._sections[s]) for s in M.g_cfg._sections}


def keep_class_values():
    # Up to 3.12 a class attribute replaced is freed while the type cache still hands it out: a
    # weakref callback its freeing runs that reads it again crashes the interpreter, with or
    # without the module. What the classes hold before a step replaces it is kept alive.
    if sys.version_info < (3, 13):
        classes = {CP.RawConfigParser, CP.ConfigParser, CP.Interpolation, CP.BasicInterpolation,
                   CP.ExtendedInterpolation, CP._ChainMap, *type(M.g_cfg).__mro__}
        KEEP.append([dict(vars(cls)) for cls in classes])


def fresh(cls=CP.ConfigParser, **changes):
    parser = cls()
    parser.read_dict(BASE)
    parser._sections["train"].update(epoch=changes.get("epoch", BASE["train"]["epoch"]))
    if "database" in changes:
        parser._sections["raw_file"]["database"] = changes["database"]
    return parser


def copied(parser):
    """An equal parser with dictionaries of its own; the old one may then be freed."""
    if not isinstance(parser, CP.RawConfigParser):
        return parser
    copy = type(parser)()
    # From snapshots: a collection may set a hook off inside the copy, at an allocation of each
    # build's own, and the hook may change the dictionaries copied
    for name, value in vars(parser).copy().items():
        if name in CYCLIC:
            continue
        if name == "_sections":
            value = {section: dict(options) for section, options in value.copy().items()}
        elif type(value) is dict:
            value = dict(value)
        vars(copy)[name] = value
    return copy


# A parser's own references back to it: without them it is freed by its count, at once.
CYCLIC = ("_proxies", "_converters")


def rebind(parser):
    old = M.__dict__.get("g_cfg")
    if isinstance(old, CP.RawConfigParser):
        for name in CYCLIC:
            vars(old).pop(name, None)
    M.g_cfg = parser


def hook(effect):
    # what a hook runs is not recorded: a collection sets some off at a moment of each build's own
    HOOKED[0] += 1
    try:
        effect()
    finally:
        HOOKED[0] -= 1


def once(effect):
    done = []
    def run(*args):
        if not done:
            done.append(1)
            hook(effect)
    return run


class Collider(str):
    """Equal in hash to a name; comparing it runs code."""
    def __new__(cls, name, hook):
        self = str.__new__(cls, "hostile_" + name)
        self.name, self.hook = name, hook
        return self
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)


class QuietCollider(Collider):
    """A class key: a type lookup drops what its comparison raises, and whether the lookup of a
    specialising instruction or the instruction's own meets a hook first depends on how often the
    code ran, which the fast build changes. What the hook raises is dropped here, so that what
    the lookup finds does not depend on it."""
    def __eq__(self, other):
        try:
            self.hook()
        except Exception:
            pass
        return str.__eq__(self, other)


def collider_class(base, name, hook):
    return type("Colliding", (base,), {QuietCollider(name, hook): 0})


def hooked(function, hook):
    def wrapper(*args, **kwargs):
        hook()
        return function(*args, **kwargs)
    return wrapper


def patched_get(self, section, option, **kwargs):
    return "patched"


def upper(self, optionstr):
    return optionstr.upper()


def changed_code():
    def get(self, section, option, *, raw=False, vars=None, fallback=None):
        return "changed"
    return get.__code__


def cyclic_garbage(hook):
    class Cycle:
        def __del__(self):
            hook()
    cycle = Cycle()
    cycle.me = cycle


class Renewing:
    def __init__(self, hook):
        self.hook, self.me = hook, self

    def __del__(self):
        hook(self.hook)
        Renewing(self.hook)


def seen(frame):
    code = frame.f_code
    return not HOOKED[0] and ("configparser" in code.co_filename
                              or "collections" in code.co_filename)


def tracer(frame, event, arg):
    if seen(frame):
        EVENTS.append(["trace", event, frame.f_code.co_name])
    return None


def profiler(frame, event, arg):
    if seen(frame):
        EVENTS.append(["profile", event, frame.f_code.co_name])


def monitor(event, local):
    mon = sys.monitoring
    mon.use_tool_id(3, "hostile")
    def callback(code, *args):
        if "configparser" not in code.co_filename:
            return mon.DISABLE
        if HOOKED[0]:
            return None
        EVENTS.append(["monitor", event, code.co_name])
        return mon.DISABLE
    mon.register_callback(3, getattr(mon.events, event), callback)
    MON["events"] = (event, local)
    monitor_start()


def monitor_start():
    mon = sys.monitoring
    if mon.get_tool(3) is None:
        return
    event, local = MON["events"]
    if local:
        mon.set_local_events(3, STOCK_GET.__code__, getattr(mon.events, event))
    else:
        mon.set_events(3, getattr(mon.events, event))


def monitor_stop(restart):
    mon = sys.monitoring
    if mon.get_tool(3) is None:
        return
    mon.set_events(3, 0)
    mon.set_local_events(3, STOCK_GET.__code__, 0)
    if restart:
        mon.restart_events()


# The ids below these the interpreter keeps for its own watchers and uses unchecked: clearing
# one leaves an exception set inside it (3.15's module dictionaries, dict id 2), a fault that is
# no extension's. An extension's watchers get the ids from these on.
RESERVED_WATCHERS = {"Dict": [((3, 15), 3), ((3, 13), 2)], "Type": [((3, 14), 1)]}


def clear_watchers(kinds):
    import ctypes
    for kind in kinds:
        clear = getattr(ctypes.pythonapi, "Py%s_ClearWatcher" % kind)
        first = next((first for since, first in RESERVED_WATCHERS.get(kind, [])
                      if sys.version_info >= since), 0)
        for watcher in range(first, 8):
            try:
                clear(watcher)
            except ValueError:
                pass


def pending_call():
    """A call the interpreter runs at its next check between bytecodes; it says where that was."""
    import ctypes
    def where(argument):
        EVENTS.append(["pending", sys._getframe(1).f_code.co_name])
        return 0
    KEEP.append(ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(where))
    ctypes.pythonapi.Py_AddPendingCall(KEEP[-1], None)


def second_interpreter():
    """A subinterpreter made, run and ended between reads; it prints how its import went."""
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interpreter = interpreters.create()
    try:
        result = interpreters.run_string(
            interpreter, "import configparser\\nfrom src.preprocessor import proc_conf")
    except Exception as error:
        result = error
    finally:
        interpreters.destroy(interpreter)
    print(json.dumps(["interpreter", clean(str(result))]), flush=True)


DICT_DEALLOCATED = 5


def foreign_watcher(hook, *dictionaries):
    """Another extension's dictionary watcher, which runs the hook when one of them changes."""
    import ctypes
    # A collection clears the dictionaries of garbage at a moment of each build's own
    collecting = [False]
    gc.callbacks.append(lambda phase, info: collecting.__setitem__(0, phase == "start"))
    def callback(event, dictionary, key, value):
        # the dictionary is going; code run then may find it gone
        if event != DICT_DEALLOCATED and not collecting[0]:
            hook()
        return 0
    kind = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
    KEEP.append(kind(callback))
    add = ctypes.pythonapi.PyDict_AddWatcher
    add.argtypes = [kind]
    watcher = add(KEEP[-1])
    FOREIGN.append(watcher)
    for dictionary in dictionaries:
        ctypes.pythonapi.PyDict_Watch(watcher, ctypes.py_object(dictionary))


def finish():
    # a watcher of ours left at exit would be called while ctypes is torn down
    if FOREIGN:
        import ctypes
        for watcher in FOREIGN:
            try:
                ctypes.pythonapi.PyDict_ClearWatcher(watcher)
            except ValueError:  # cleared by a step already
                pass
    print(json.dumps(["end"]), flush=True)


def in_thread(function):
    thread = threading.Thread(target=function)
    thread.start()
    thread.join()


def clean(text):
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", text)


def outcome(reader):
    try:
        value = reader()
    except BaseException as error:
        names, tb = [], error.__traceback__
        while tb:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return ["raise", type(error).__name__, clean(str(error)), names[1:]]
    return ["value", type(value).__name__, clean(repr(value))]


def depth():
    count, frame = 0, sys._getframe(1)
    while frame:
        count, frame = count + 1, frame.f_back
    return count


def nested(levels, function):
    return nested(levels - 1, function) if levels > 0 else function()


def near_limit(room, function):
    # the reader runs with `room` frames left below the limit
    return nested(sys.getrecursionlimit() - depth() - room - 3, function)


def observe_quietly():
    for name in READERS:
        outcome(getattr(M, name))


def observe(step):
    for name in READERS:
        reader = getattr(M, name)
        EVENTS[:] = []
        try:
            if ROOM[0] is not None:
                result = near_limit(ROOM[0], lambda: outcome(reader))
            else:
                result = outcome(reader)
        except RecursionError:
            result = ["recursion"]
        events, EVENTS[:] = list(EVENTS), []
        print(json.dumps([step, name, result, events]), flush=True)


def failed(step, error):
    print(json.dumps([step, "step", type(error).__name__, clean(str(error))]), flush=True)
'''

SETUP_CODE = {
    "stock": "",
    "raw": "M.g_cfg = fresh(CP.RawConfigParser)\n",
    "subclass": "M.g_cfg = fresh(type('Sub', (CP.ConfigParser,), {}))\n",
}

WARM_UP = '''\
for _ in range(40):
    observe_quietly()
    M.g_cfg.get("train", "epoch")
observe("warm")
'''


def effect_names(step):
    return [step[1]["effect"]] if "effect" in step[1] else []


def used_names(tree):
    return {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}


def defined_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names |= {name.id for target in node.targets for name in ast.walk(target)
                      if isinstance(name, ast.Name)}
    return names


def pruned_header(body):
    """The header less the helpers that body needs neither itself nor through another helper."""
    first, *chunks = HEADER.split("\n\n\n")
    trees = [ast.parse(chunk) for chunk in chunks]
    needed, kept = used_names(ast.parse(body)), set()
    changed = True
    while changed:
        changed = False
        for index, tree in enumerate(trees):
            if index not in kept and defined_names(tree) & needed:
                kept.add(index)
                needed |= used_names(tree)
                changed = True
    return "\n\n\n".join([first] + [chunks[index] for index in sorted(kept)]) + "\n"


def render(program, prune=False):
    """The program as a standalone script; pruned, without the helpers it does not use."""
    lines = ["READERS = %r\n" % (program["readers"],), SETUP_CODE[program["setup"]], WARM_UP]
    for index, (name, params) in enumerate(program["steps"]):
        row = BY_NAME[name]
        lines.append("\n# %d: %s %s" % (index, name, params if params else ""))
        if "effect" in params:
            lines.append("def effect_%d():\n    %s\nonce_%d = once(effect_%d)"
                         % (index, EFFECTS[params["effect"]], index, index))
        lines.append("try:\n    %s\nexcept Exception as error:\n    failed(%d, error)"
                     % (row.code.format(i=index, **params), index))
        lines.append("observe(%d)" % index)
    lines.append("\nfinish()\n")
    body = "\n".join(lines)
    return (pruned_header(body) if prune else HEADER) + "\n" + body
