"""Benchmark of the native readers against the pure-Python peer and the bare `get`: `make bench`.

Per call, these variants are timed in one process:
  native  the reader of src.preprocessor.proc_conf
  peer    the same reader in bench/peer.py, bound to the same parser
  floor   the reader's body inlined at the call site: `g_cfg.get(section, key)`, converted where
          the reader converts (for the selectors without the member comparisons)
  live    the live anchor: the value read inline from the parser's dictionaries through the
          global and the attribute at each call, `g_cfg._sections[section][key]`, converted the
          same way (only where g_cfg is the parser itself, as it stands): as live as the reader
  bare    the bare anchor: the same read with the sections dictionary at hand in a local,
          `S[section][key]`, converted the same way: the cheapest read Python offers
  loop    timeit's loop around an empty statement, taken out of both sides of native/live and
          native/bare (native/peer and native/floor keep it, as their targets were set)
Each round times every reader's variants back to back, in an order that rotates from round to
round. A time is the minimum over the rounds; a ratio is the median over the rounds of the ratio
within one round, which a machine that changes speed between rounds leaves alone (the minima of
separate series do not). The settings are measured one after the other, the readers of one in
rounds that take turns, and each setting's rows are printed as soon as they are measured.
Settings of `g_cfg`:
  real parser   the module's own parser, which the readers answer from its dictionaries
  fast get      a fast native `get` that takes the parser out of the figure: the bound `get` of a
                dict keyed by section, each section mapped to "1". Called as get(section, key),
                dict.get finds the section and ignores the key (its default), and "1" is text
                that float() and int() both accept
  % values      the same settings, each written as a reference to its value: get must expand it
  subclass      the same parser in a subclass with an optionxform of its own
  profiler      the real parser while cProfile profiles (left out when another profiler is
                already active)
In the last three the readers must call get, and what they add to it is what is measured.
With the real parser alone, the one-argument readers are also called with their default given
(`get_result_path(DataType.Q)`, `get_model_save_path(True)`) and, for the flag, with nothing: against
the call with nothing, that is what the argument tuple costs, and the run prints each
one-argument reader's native/bare with and without it. No target judges those rows.

Then the import of the module against the import of the peer from its .pyc, each in fresh
processes, and the growth of sys.getallocatedblocks() over many calls of every reader. The run
ends with one verdict per target that bench/targets.py states for the interpreter: met, missed,
expected (missed where a known limit says it cannot hold on this interpreter, with the reason), or
for information where the target is judged in instructions (bench/instructions.py). It is not a
test; it exits 1 after the verdicts on a miss that no known limit explains, 0 otherwise.
"""
import argparse
import cProfile
import configparser
import contextlib
import functools
import gc
import itertools
import math
import operator
import re
import py_compile
import statistics
import subprocess
import sys
import textwrap
import timeit
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"
sys.path[:0] = [str(REPO), str(BENCH)]

import peer  # noqa: E402
from src.preprocessor import proc_conf  # noqa: E402
from targets import ALL_STEPPING_ASIDE, report, verdicts  # noqa: E402

SECTIONS = ["schema", "mv_selection", "raw_file", "csv", "mv_limit", "rl", "spark", "train",
            "modle_pre"]
FAST_GET = types.SimpleNamespace(get=dict.fromkeys(SECTIONS, "1").get)
# Fails inside `get` for every setting: a str indexed by a str.
FAILING_GET = types.SimpleNamespace(get=operator.getitem)

COMPONENT_TEXT = proc_conf.get_varnelo_version()


GET = re.compile(r"g_cfg\.get\(('\w+'), ('\w+')\)")


class Case:
    def __init__(self, label, kind, reader, floor, member=None, flag=None):
        self.label = label
        # scalar, selector, window or fixed: decides which target applies; argument: a reader
        # given its default, which only the real parser measures and no target judges
        self.kind = kind
        self.reader = reader
        self.floor = floor
        # The same values read from the dictionaries: get(a, b) becomes _sections[a][b], or
        # S[a][b] with the sections dictionary in the local S.
        self.live = re.sub(GET, r"g_cfg._sections[\1][\2]", floor)
        self.bare = re.sub(GET, r"S[\1][\2]", floor)
        self.member = member
        self.flag = flag

    def arguments(self, module):
        if self.member:
            return (getattr(module.DataType, self.member),)
        if self.flag is not None:
            return (self.flag,)
        return ()


CASES = [
    Case("text", "scalar", "get_database", "g_cfg.get('raw_file', 'database')"),
    Case("int", "scalar", "get_epoch", "int(g_cfg.get('train', 'epoch'))"),
    Case("float", "scalar", "get_filter_ratio",
         "float(g_cfg.get('mv_selection', 'filter_ratio'))"),
    Case("result path, default", "selector", "get_result_path", "g_cfg.get('csv', 'query_csv')"),
    Case("result path, MV", "selector", "get_result_path", "g_cfg.get('csv', 'mv_csv')",
         member="MV"),
    Case("model save path, False", "selector", "get_model_save_path",
         "g_cfg.get('train', 'model_save_path_q')", flag=False),
    Case("time window", "window", "get_query_log_timestamp",
         "(g_cfg.get('raw_file', 'q_log_start_time'), g_cfg.get('raw_file', 'q_log_end_time'))"),
    Case("component text", "fixed", "get_varnelo_version", "component_text"),
    Case("result path, Q given", "argument", "get_result_path", "g_cfg.get('csv', 'query_csv')",
         member="Q"),
    Case("model save path, default", "argument", "get_model_save_path",
         "g_cfg.get('train', 'model_save_path_q_mv')"),
    Case("model save path, True", "argument", "get_model_save_path",
         "g_cfg.get('train', 'model_save_path_q_mv')", flag=True),
]
# The cases that the targets judge.
JUDGED = [c for c in CASES if c.kind != "argument"]

# The one-argument readers' cases, each with the same reader given its default and called with
# nothing: the difference is what the call costs for the argument tuple that the interpreter packs
# for tp_call, and the rest what the reader costs.
TUPLED = {"result path, MV": ("result path, Q given", "result path, default"),
          "model save path, False": ("model save path, True", "model save path, default")}


def cases_of(setting):
    return [c for c in CASES if c.kind != "argument" or setting == "real parser"]


def untupled(count):
    """Per one-argument reader: (what its tuple costs, native/bare with it, native/bare without
    it), from count(label, variant), the real parser's figure in ns or instructions."""
    loop = count("text", "loop")
    found = {}
    for label, (given, called_bare) in TUPLED.items():
        cost = count(given, "native") - count(called_bare, "native")
        native, bare = count(label, "native") - loop, count(label, "bare") - loop
        found[label] = (cost, native / bare, (native - cost) / bare)
    return found


def untupled_line(found, unit):
    return "argument tuple: " + "; ".join(
        "%s %.1f %s, native/bare %.3f with it, %.3f without" % (label, cost, unit, with_, without)
        for label, (cost, with_, without) in found.items())

def referenced(parser):
    """The parser's settings, each written as a reference that get expands to its value."""
    copy = configparser.ConfigParser()
    copy.read_dict({section: {option: value for key, raw in parser.items(section, raw=True)
                              for option, value in [(key, "%%(%s_value)s" % key),
                                                    (key + "_value", raw)]}
                    for section in parser.sections()})
    return copy


class OwnOptionxform(configparser.ConfigParser):
    def optionxform(self, optionstr):
        return optionstr.lower()


def subclassed(parser):
    copy = OwnOptionxform()
    copy.read_dict({section: dict(parser.items(section, raw=True))
                    for section in parser.sections()})
    return copy


class Setting:
    def __init__(self, parser, anchored=False, profiled=False):
        self.parser = parser
        self.anchored = anchored  # whether g_cfg is a parser whose _sections hold the values
        self.profiled = profiled

    @contextlib.contextmanager
    def active(self):
        bind(self.parser)
        profile = cProfile.Profile() if self.profiled else None
        if profile:
            profile.enable()
        try:
            yield
        finally:
            if profile:
                profile.disable()


REAL_PARSER = proc_conf.g_cfg
SETTINGS = {
    "real parser": Setting(REAL_PARSER, anchored=True),
    "fast get": Setting(FAST_GET),
    "% values": Setting(referenced(REAL_PARSER)),
    "subclass": Setting(subclassed(REAL_PARSER), anchored=True),
    "profiler": Setting(REAL_PARSER, anchored=True, profiled=True),
}


def profiler_free():
    """Whether cProfile can profile here without taking over from a profiler already running: on
    3.12 and later it claims the profiler's tool id of sys.monitoring, which another tool may hold
    (enable() then fails); before 3.12 it would replace the sys.setprofile hook."""
    if sys.version_info >= (3, 12):
        return sys.monitoring.get_tool(sys.monitoring.PROFILER_ID) is None
    return sys.getprofile() is None


# A run measures the settings of ALL_STEPPING_ASIDE that it can.
if not profiler_free():
    del SETTINGS["profiler"]
STEPPING_ASIDE = tuple(s for s in ALL_STEPPING_ASIDE if s in SETTINGS)
VARIANTS = ("native", "peer", "floor", "live", "bare", "loop")
ANCHORS = ("live", "bare")


def bind(parser):
    proc_conf.g_cfg = parser
    peer.g_cfg = parser


# ---- Time per call ----------------------------------------------------------------------------

def call_timer(function, arguments):
    """Times `f()` or `f(a0)` spelled out, as a caller writes it; names are the timer's locals."""
    names = ["a%d" % i for i in range(len(arguments))]
    setup = "; ".join(["f = _f"] + ["%s = _%s" % (n, n) for n in names])
    namespace = {"_f": function, **{"_" + n: a for n, a in zip(names, arguments)}}
    return timeit.Timer("f(%s)" % ", ".join(names), setup, globals=namespace)


def inline_timer(statement, parser, setup="pass"):
    return timeit.Timer(statement, setup, globals={"g_cfg": parser, "component_text": COMPONENT_TEXT})


def has_anchors(case, setting):
    """Whether g_cfg's dictionaries hold the values and the reader reads one."""
    return setting.anchored and case.kind != "fixed"


def make_timers(case, setting):
    timers = {
        "native": call_timer(getattr(proc_conf, case.reader), case.arguments(proc_conf)),
        "peer": call_timer(getattr(peer, case.reader), case.arguments(peer)),
        "floor": inline_timer(case.floor, setting.parser),
    }
    if has_anchors(case, setting):
        timers["live"] = inline_timer(case.live, setting.parser)
        # S is the timer's local, taken before its loop.
        timers["bare"] = inline_timer(case.bare, setting.parser, "S = g_cfg._sections")
        timers["loop"] = timeit.Timer("pass")
    return timers


def disagreement(case, setting):
    """What a variant reads that the reader does not, or None: a timer of the wrong value would
    time the wrong thing."""
    parser = setting.parser
    namespace = {"g_cfg": parser, "component_text": COMPONENT_TEXT}
    values = {"peer": getattr(peer, case.reader)(*case.arguments(peer)),
              "floor": eval(case.floor, namespace)}
    if has_anchors(case, setting):
        values["live"] = eval(case.live, namespace)
        values["bare"] = eval(case.bare, {**namespace, "S": parser._sections})
    expected = getattr(proc_conf, case.reader)(*case.arguments(proc_conf))
    wrong = {variant: value for variant, value in values.items() if value != expected}
    return "%s reads %r, %s" % (case.reader, expected, wrong) if wrong else None


def loops_for(timer, seconds):
    """A loop count that makes one measurement last about `seconds`."""
    number, elapsed = timer.autorange()
    return max(1, int(number * seconds / elapsed))


class Cell:
    """One reader in one setting: its timers and what they measured."""

    def __init__(self, setting, case, seconds):
        self.setting = setting
        self.case = case
        with SETTINGS[setting].active():
            wrong = disagreement(case, SETTINGS[setting])
            if wrong:
                sys.exit("%s: the variants disagree: %s" % (setting, wrong))
            self.timers = make_timers(case, SETTINGS[setting])
            number = loops_for(self.timers["peer"], seconds)
            # The empty loop is too short at the others' count to time apart from the clock.
            self.numbers = {v: number for v in self.timers}
            if "loop" in self.timers:
                self.numbers["loop"] = loops_for(self.timers["loop"], seconds)
        self.rounds = []  # per round: {variant: ns per call}

    def run_round(self, rotation):
        variants = [v for v in VARIANTS if v in self.timers]
        order = variants[rotation % len(variants):] + variants[:rotation % len(variants)]
        with SETTINGS[self.setting].active():
            self.rounds.append({v: self.timers[v].timeit(self.numbers[v]) / self.numbers[v] * 1e9
                                for v in order})

    def best(self, variant):
        return min(r[variant] for r in self.rounds) if variant in self.timers else math.nan

    def ratio(self, against):
        if against not in self.timers:
            return math.nan
        return statistics.median(ratio_of(r, against) for r in self.rounds)


def ratio_of(figures, against):
    """native over `against` in one round's figures, the loop out of both sides for an anchor."""
    loop = figures["loop"] if against in ANCHORS else 0
    return (figures["native"] - loop) / (figures[against] - loop)


def measure(rounds, seconds):
    """Measures setting by setting and prints each setting's rows when they are done."""
    cells = []
    print_header()
    for setting in SETTINGS:
        group = [Cell(setting, case, seconds) for case in cases_of(setting)]
        for round_ in range(rounds):
            shift = round_ % len(group)
            for cell in group[shift:] + group[:shift]:
                cell.run_round(round_ % len(VARIANTS))
        for cell in group:
            print_row(cell)
        cells.extend(group)
    bind(REAL_PARSER)
    return cells


LEGEND = textwrap.dedent("""\
    peer: the reader in plain Python (bench/peer.py); floor: g_cfg.get(section, key) inline,
    converted as the reader converts; live: g_cfg._sections[section][key] inline, through the
    global and the attribute at each call (as live as the reader); bare: S[section][key] with
    S = g_cfg._sections at hand (the cheapest read Python offers); loop: the timing loop alone,
    taken out of both sides of native/live and native/bare; nan: no such variant, where g_cfg
    holds no dictionaries of the values (fast get, % values) or the reader reads no setting.
    The component text row is high against floor (2 to 3) and near 1 or above against peer, as
    it should be: that reader reads no setting and returns one constant, so its floor is the
    text at hand with no call at all and its peer a Python function returning it; the ratios
    are what calling a native function costs against a name and against a Python call.""")
COLUMNS = "%-12s %-24s" + " %9s" * len(VARIANTS) + " %11s %12s %11s %11s"
ROW = "%-12s %-24s" + " %9.1f" * len(VARIANTS) + " %11.3f %12.3f %11.3f %11.3f"
RATIOS = ("peer", "floor", "live", "bare")


def print_header(unit="ns"):
    print(LEGEND, flush=True)
    print(COLUMNS % ("setting", "reader", *("%s %s" % (v, unit) if unit else v for v in VARIANTS),
                     *("native/" + v for v in RATIOS)), flush=True)


def print_row(cell):
    print(ROW % (cell.setting, cell.case.label, *(cell.best(v) for v in VARIANTS),
                 *(cell.ratio(v) for v in RATIOS)), flush=True)


def geomean(ratios):
    ratios = list(ratios)
    return math.exp(statistics.mean(math.log(r) for r in ratios))


def summarise(ratio, count):
    """The figures that the targets judge, from ratio(setting, case, variant): native over that
    variant for the case in that setting, timed here or counted by bench/instructions.py; and from
    count(label, variant), the real parser's figures, native/bare without the argument tuple."""
    reading = [c for c in CASES if c.kind in ("scalar", "selector", "window")]
    fast = [(c, ratio("fast get", c, "peer")) for c in JUDGED]
    without_tuple = {label: without for label, (_, _, without) in untupled(count).items()}
    worst_case, worst = max(fast, key=lambda item: item[1])
    text = next(c for c in CASES if c.label == "text")
    figures = {
        "geomean": geomean(r for _, r in fast),
        "worst": worst,
        "worst_label": worst_case.label,
        "text_floor": ratio("fast get", text, "floor"),
        "answered_floor": max(ratio("real parser", c, "floor") for c in reading),
        "answered_floor_geomean": geomean(ratio("real parser", c, "floor") for c in reading),
        "answered_live_geomean": geomean(ratio("real parser", c, "live") for c in reading),
        "answered_live": max(ratio("real parser", c, "live") for c in reading),
        "answered_bare_geomean": geomean(ratio("real parser", c, "bare") for c in reading),
        "answered_bare": max(ratio("real parser", c, "bare") for c in reading),
        "answered_bare_untupled": max(without_tuple.get(c.label, ratio("real parser", c, "bare"))
                                      for c in reading),
    }
    figures.update({f"aside_floor {setting}": max(ratio(setting, c, "floor") for c in reading)
                    for setting in STEPPING_ASIDE})
    return figures


def summarise_speed(cells):
    by_case = {(cell.setting, cell.case.label): cell for cell in cells}
    return summarise(lambda setting, case, against: by_case[setting, case.label].ratio(against),
                     lambda label, variant: by_case["real parser", label].best(variant))


# ---- Import cost ------------------------------------------------------------------------------

IMPORT_SCRIPT = textwrap.dedent(
    """\
    import configparser, enum, sys, time
    sys.path.insert(0, {path!r})
    {prepare}
    start = time.perf_counter_ns()
    import {module}
    print(time.perf_counter_ns() - start)
    """
)


def import_ns(path, module, prepare=""):
    script = IMPORT_SCRIPT.format(path=str(path), module=module, prepare=prepare)
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               check=True)
    return int(completed.stdout)


def measure_imports(runs):
    py_compile.compile(str(BENCH / "peer.py"), doraise=True)
    native, peer_ns = [], []
    for run in range(runs):
        order = [native, peer_ns] if run % 2 == 0 else [peer_ns, native]
        for figures in order:
            if figures is native:
                # The parent packages are not the module's own cost.
                figures.append(import_ns(REPO, "src.preprocessor.proc_conf",
                                         "import src.preprocessor"))
            else:
                figures.append(import_ns(BENCH, "peer"))
    return statistics.median(native) / 1e3, statistics.median(peer_ns) / 1e3


# ---- Allocated blocks -------------------------------------------------------------------------

READERS = [name for name in proc_conf.__dict__ if name.startswith("get_")]


def succeed(call, count):
    for _ in itertools.repeat(None, count):
        call()


def fail(call, count):
    for _ in itertools.repeat(None, count):
        try:
            call()
        except TypeError:
            pass


def blocks_left(loop, call, count):
    gc.collect()  # a full collection also empties the interpreter's free lists
    before = sys.getallocatedblocks()
    loop(call, count)
    gc.collect()
    return sys.getallocatedblocks() - before


def growth(loop, call, count):
    """Blocks left allocated by `count` calls beyond what a loop of no calls leaves."""
    loop(call, 1000)  # first calls fill what the interpreter keeps once per code path
    return blocks_left(loop, call, count) - blocks_left(loop, call, 0)


def success_call(name):
    return getattr(proc_conf, name)


def failure_call(name):
    # get_varnelo_version cannot fail inside its body; its failure path is an argument error.
    function = getattr(proc_conf, name)
    return functools.partial(function, None) if name == "get_varnelo_version" else function


def measure_blocks(count):
    """Yields (path, {reader: growth}) path by path."""
    for path, parser, loop, make_call in [("answered", REAL_PARSER, succeed, success_call),
                                          ("success", FAST_GET, succeed, success_call),
                                          ("failure", FAILING_GET, fail, failure_call)]:
        bind(parser)
        by_reader = {name: growth(loop, make_call(name), count) for name in READERS}
        bind(REAL_PARSER)
        yield path, by_reader


def blocks_line(path, by_reader, count):
    grown = {name: blocks for name, blocks in by_reader.items() if blocks}
    return "allocated blocks, %s path: %+d over %d calls of each of %d readers%s" % (
        path, sum(by_reader.values()), count, len(by_reader),
        "" if not grown else " (" + ", ".join("%s %+d" % kv for kv in grown.items()) + ")")


# ---- Main -------------------------------------------------------------------------------------

def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--rounds", type=int, default=51, help="timings of each variant")
    options.add_argument("--seconds", type=float, default=0.002, help="length of one timing")
    options.add_argument("--imports", type=int, default=41, help="fresh processes per import")
    options.add_argument("--calls", type=int, default=10**6, help="calls per reader and path")
    args = options.parse_args()

    if "profiler" not in SETTINGS:
        print("profiler: not measured, another profiler is already active", flush=True)
    cells = measure(args.rounds, args.seconds)
    print("\nimport: timing %d fresh processes each ..." % args.imports, flush=True)
    native_import, peer_import = measure_imports(args.imports)
    print("import, median of %d fresh processes each: native %.0f us, peer from .pyc %.0f us"
          % (args.imports, native_import, peer_import), flush=True)
    blocks = 0
    for path, by_reader in measure_blocks(args.calls):
        print(blocks_line(path, by_reader, args.calls), flush=True)
        blocks += sum(by_reader.values())
    figures = summarise_speed(cells)
    by_case = {cell.case.label: cell for cell in cells if cell.setting == "real parser"}
    print(untupled_line(untupled(lambda label, variant: by_case[label].best(variant)), "ns"),
          flush=True)
    figures.update({"import": native_import / peer_import, "blocks": blocks})
    print("fast get: highest native/peer in the %s reader\n" % figures["worst_label"], flush=True)
    report(verdicts(figures))

if __name__ == "__main__":
    main()
