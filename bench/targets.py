"""The benchmarks' targets by interpreter, the limits known not to hold, and the verdicts.

Apart from the benchmarks so that the verdict rules are tested without the module built.
"""
import collections
import sys

# Settings of bench/run.py in which the readers must call get; the targets name all three, a run
# measures those it can.
ALL_STEPPING_ASIDE = ("% values", "subclass", "profiler")

# A target: the figure of the run it judges (a key of the figures that main gathers), the highest
# value that meets it, and the benchmark that judges it: "bench" (bench/run.py, in time) or
# "bench-instructions" (bench/instructions.py) for targets whose margin is smaller than times move
# on a shared machine. The other benchmark shows the target's figure for information only.
Target = collections.namedtuple("Target", "label figure bound judge", defaults=("bench",))

# Targets for the other interpreters: the real parser's and the fast get's. On 3.12 and later the
# readers call get with the real parser too, so the first two are expected to be missed there.
REAL_PARSER_TARGETS = [
    Target("real parser: native/floor, highest", "answered_floor", 0.05),
    Target("real parser: native/floor, geometric mean", "answered_floor_geomean", 0.03),
]
FAST_GET_TARGETS = [
    Target("fast get: native/peer, geometric mean", "geomean", 0.8),
    Target("fast get: native/peer, highest", "worst", 1.0),
]

# The targets of docs/performance.md, by interpreter; an interpreter without rows has no targets
# stated. Where the readers must call get, native/floor moves 2 to 3% between runs in time, more
# than its margin; the import's time is mostly the kernel mapping the shared object.
TARGETS = {
    (3, 9): [
        *REAL_PARSER_TARGETS,
        Target("real parser: native/live, geometric mean", "answered_live_geomean", 2.5),
        *(Target(f"{setting}: native/floor, highest", f"aside_floor {setting}", 1.02,
                 "bench-instructions")
          for setting in ALL_STEPPING_ASIDE),
        Target("fast get: native/peer, geometric mean", "geomean", 0.6),
        Target("fast get: native/peer, highest", "worst", 0.8),
        Target("fast get: text reader native/floor", "text_floor", 1.3),
        Target("import: native/peer", "import", 1.0, "bench-instructions"),
        Target("allocated blocks: growth over every path", "blocks", 0),
    ],
    **{(3, minor): REAL_PARSER_TARGETS + FAST_GET_TARGETS for minor in (10, 11, 12, 13, 14, 15)},
}
# From 3.12 on watchers keep the proof, and a read that answers costs what reading the parser's
# dictionaries inline through the global costs.
for minor in (12, 13, 14, 15):
    TARGETS[3, minor] = TARGETS[3, minor] + [
        Target("real parser: native/live, geometric mean", "answered_live_geomean", 1.0,
               "bench-instructions"),
        Target("real parser: native/live, highest", "answered_live", 1.5, "bench-instructions"),
    ]
# Against the cheapest read Python offers, the sections dictionary at hand.
for minor, (geometric_mean, highest) in {9: (1.2, 2.0), 10: (1.2, 2.0),
                                         **{m: (1.0, 1.5) for m in (11, 12, 13, 14, 15)}}.items():
    TARGETS[3, minor] = TARGETS[3, minor] + [
        Target("real parser: native/bare, geometric mean", "answered_bare_geomean",
               geometric_mean, "bench-instructions"),
        Target("real parser: native/bare, highest", "answered_bare", highest, "bench-instructions"),
    ]

# Targets known not to hold on an interpreter in one benchmark, by (interpreter, figure): the
# benchmark and the reason in one line, as docs/performance.md's table of known limits gives
# them, and where the limit is one part of the cost, the figure without that part, which must
# meet the target's bound itself for the limit to explain a miss. A miss of one is shown as
# expected, not as MISSED; a figure shown for information above its bound gets the reason too.
Limit = collections.namedtuple("Limit", "benches reason within", defaults=(None,))
ONE_ARGUMENT = ("the one-argument selectors: a call through tp_call, kept for the contract's "
                "keyword texts, packs the argument into a tuple")
KNOWN_LIMITS = {
    **{((3, minor), "worst"): Limit(
        ("bench",), "the component text and get_model_save_path(False) read next to nothing, "
                    "and a call through tp_call, kept for the contract's keyword texts, costs "
                    "what the peer's Python call costs, on 3.12 more")
       for minor in (11, 12, 13)},
    **{((3, minor), "answered_bare"): Limit(
        ("bench-instructions",), ONE_ARGUMENT, "answered_bare_untupled")
       for minor in (11, 12, 13, 14, 15)},
    ((3, 12), "answered_live"): Limit(
        ("bench", "bench-instructions"),
        ONE_ARGUMENT + " and on 3.12 looks the thread up twice more, dearer in time than in "
                       "instructions"),
}

Verdict = collections.namedtuple("Verdict", "status line")


def verdicts(figures, judge="bench", table=None, version=sys.version_info[:2], known=None):
    """One verdict per target of the interpreter in `table` (TARGETS by default): met, MISSED or
    expected (a miss that `known`, KNOWN_LIMITS by default, explains) where `judge` judges it,
    info where the other benchmark does, n/a where the run did not measure it."""
    version = tuple(version)
    targets = (TARGETS if table is None else table).get(version)
    if not targets:
        return [Verdict("none", "no targets stated for CPython %d.%d" % version)]
    known = KNOWN_LIMITS if known is None else known
    return [verdict(target, figures.get(target.figure), target.judge == judge,
                    known.get((version, target.figure)), judge, version, figures)
            for target in targets]


def explains(limit, judge, figure, bound, figures):
    """Whether `limit` explains `figure` above `bound` in `judge`'s run: found in that benchmark,
    and where it is one part of the cost, the figure without it meets the bound."""
    if not limit or judge not in limit.benches or figure <= bound:
        return False
    return limit.within is None or figures.get(limit.within, float("inf")) <= bound


def verdict(target, figure, judged, limit, judge, version, figures):
    if figure is None:
        status = "n/a" if judged else "info"
        return Verdict(status, "target %-8s %s: %s" % (
            status, target.label, "not measured" if judged else "measured by make " + target.judge))
    shown = "%8.3f" % figure if isinstance(figure, float) else "%8d" % figure
    why = limit.reason if explains(limit, judge, figure, target.bound, figures) else None
    because = "; expected on %d.%d: %s" % (*version, why) if why else ""
    if why and limit.within:
        because += " (%.3f without it)" % figures[limit.within]
    if not judged:
        return Verdict("info", "target info     %-46s %s (<= %g, judged by make %s)%s" % (
            target.label, shown, target.bound, target.judge, because))
    status = "met" if figure <= target.bound else "expected" if why else "MISSED"
    return Verdict(status, "target %-8s %-46s %s (<= %g)%s" % (
        status, target.label, shown, target.bound, because))


def report(found, bench="make bench"):
    """Prints the verdicts; a miss that no known limit explains ends the run with status 1."""
    for verdict in found:
        print(verdict.line, flush=True)
    missed = [v for v in found if v.status == "MISSED"]
    if missed:
        sys.exit("%s: %d target%s MISSED that no known limit explains (see above)" % (
            bench, len(missed), "" if len(missed) == 1 else "s"))
