"""Instructions per call and per import, counted under valgrind: `make bench-instructions`.

The same readers, variants and settings as bench/run.py, but counted rather than timed, so that
the figures repeat from run to run whatever else the machine is doing. A per-call figure is the
difference between two child processes that differ only in how many calls they make, divided by
the difference in calls; start-up, import and first-call work cancel. Hash randomisation is
fixed so that both children of a pair take the same paths. The timing loop is counted once, as
timeit's loop around an empty statement, and taken out of both sides of native/live and
native/bare, as bench/run.py takes it out of the times.

An import is counted within one process, from just before its statement to just after it. Counts
leave out what the kernel does, which is where loading a shared object costs most: the import
figures compare the work done in the process, not time.

It ends with the verdicts of bench/targets.py's targets: met, missed or expected (a known limit)
for those judged in instructions, whose margins are smaller than times move on a shared machine,
and the others for information; like bench/run.py it exits 1 on a miss that no known limit
explains.
"""
import argparse
import concurrent.futures
import math
import os
import py_compile
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path[:0] = [str(BENCH)]

import run  # noqa: E402  (the timing benchmark's cases, timers and parser settings)
import targets  # noqa: E402

# Calls per child: few enough to keep a run short, many enough that the per-call figure is exact
# to a fraction of an instruction.
CALLS = {setting: (100, 1100) for setting in run.STEPPING_ASIDE}
CALLS.update({"real parser": (1000, 21000), "fast get": (1000, 21000)})
REFS = re.compile(r"I\s+refs:\s+([\d,]+)")


def counted(arguments, env=None):
    """Instructions that the interpreter run with `arguments` executes."""
    completed = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null",
         sys.executable, *arguments],
        capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0", **(env or {})})
    found = REFS.search(completed.stderr)
    if completed.returncode or not found:
        raise RuntimeError("counting %s failed:\n%s" % (arguments, completed.stderr[-2000:]))
    return int(found.group(1).replace(",", ""))


# ---- Per call ---------------------------------------------------------------------------------

def run_child(setting, label, variant, calls):
    case = next(c for c in run.CASES if c.label == label)
    with run.SETTINGS[setting].active():
        run.make_timers(case, run.SETTINGS[setting])[variant].timeit(calls)


def per_call(setting, label, variant):
    few, many = CALLS[setting]
    counts = [counted([__file__, "--child", setting, label, variant, str(calls)])
              for calls in (few, many)]
    return (counts[1] - counts[0]) / (many - few)


# The loop does not depend on the setting or the reader; it is counted once, under this key.
LOOP = ("real parser", "text", "loop")


def variants_of(setting, case):
    timers = run.make_timers(case, run.SETTINGS[setting])
    return [v for v in run.VARIANTS if v in timers and v != "loop"]


def measure_calls(pool):
    keys = [(setting, case.label, variant) for setting in run.SETTINGS
            for case in run.cases_of(setting) for variant in variants_of(setting, case)] + [LOOP]
    jobs = {key: pool.submit(per_call, *key) for key in keys}
    return {key: job.result() for key, job in jobs.items()}


def ratio(figures, setting, case, against):
    if (setting, case.label, against) not in figures:
        return math.nan
    loop = figures[LOOP] if against in run.ANCHORS else 0
    return ((figures[setting, case.label, "native"] - loop)
            / (figures[setting, case.label, against] - loop))


def print_calls(figures):
    run.print_header(unit="")
    for setting in run.SETTINGS:
        for case in run.cases_of(setting):
            counts = [figures.get((setting, case.label, v),
                                  figures[LOOP] if v == "loop" and (setting, case.label, "live")
                                  in figures else math.nan)
                      for v in run.VARIANTS]
            print(run.ROW % (setting, case.label, *counts,
                             *(ratio(figures, setting, case, v) for v in run.RATIOS)))


def summarise_calls(figures):
    reading = [c for c in run.JUDGED if c.kind != "fixed"]
    fast = [ratio(figures, "fast get", c, "peer") for c in run.JUDGED]
    answered = [ratio(figures, "real parser", c, "floor") for c in reading]
    live = [ratio(figures, "real parser", c, "live") for c in reading]
    bare = [ratio(figures, "real parser", c, "bare") for c in reading]
    aside = {setting: max(ratio(figures, setting, c, "floor") for c in reading)
             for setting in run.STEPPING_ASIDE}
    return ("real parser native/floor highest %.3f, geomean %.3f; native/live geomean %.3f, "
            "highest %.3f; native/bare geomean %.3f, highest %.3f; timing loop %.1f; where get "
            "must run, native/floor highest %s; fast get native/peer geomean %.3f, highest %.3f"
            % (max(answered), run.geomean(answered), run.geomean(live), max(live),
               run.geomean(bare), max(bare), figures[LOOP],
               ", ".join("%s %.3f" % item for item in aside.items()), run.geomean(fast),
               max(fast)))


def real_parser_counts(figures):
    """count(label, variant) of the real parser's figures, the loop under every label."""
    return lambda label, variant: figures[LOOP if variant == "loop" else
                                          ("real parser", label, variant)]


# ---- Per import -------------------------------------------------------------------------------

# Callgrind zeroes its counters on entering os.getppid() and writes them out on entering
# os.getpgrp(), so the counts are those of the one import statement between the two calls.
IMPORT_SCRIPT = textwrap.dedent(
    """\
    import configparser, enum, os, sys
    sys.path[:0] = [{repo!r}, {bench!r}]
    import src.preprocessor
    os.getppid()
    {statement}
    os.getpgrp()
    """
)
SUMMARY = re.compile(r"^summary:\s+(\d+)", re.MULTILINE)


def counted_import(statement):
    """Instructions of `statement` between the two calls around it, or None where the interpreter
    is stripped of the symbols that start and end the count (as Debian's are)."""
    script = IMPORT_SCRIPT.format(repo=str(REPO), bench=str(BENCH), statement=statement)
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        completed = subprocess.run(
            ["valgrind", "--tool=callgrind", "--zero-before=os_getppid",
             "--dump-before=os_getpgrp", "--callgrind-out-file=%s" % out,
             sys.executable, "-c", script],
            capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        dump = out.with_name(out.name + ".1")
        if not completed.returncode and not dump.exists() and out.exists():
            return None
        if completed.returncode or not dump.exists():
            raise RuntimeError("counting %r failed:\n%s" % (statement, completed.stderr[-2000:]))
        return int(SUMMARY.search(dump.read_text()).group(1))


def submit_imports(pool):
    """Counts of the statement `pass`, of the module's import and of the peer's."""
    py_compile.compile(str(BENCH / "peer.py"), doraise=True)
    statements = {"baseline": "pass", "native": "import src.preprocessor.proc_conf",
                  "peer": "import peer"}
    return {name: pool.submit(counted_import, statement)
            for name, statement in statements.items()}


def import_counts(jobs):
    counts = {name: job.result() for name, job in jobs.items()}
    if None in counts.values():
        return None
    return {name: counts[name] - counts["baseline"] for name in ("native", "peer")}


# ---- Main -------------------------------------------------------------------------------------

def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--child", nargs=4, metavar=("SETTING", "READER", "VARIANT", "CALLS"),
                         help=argparse.SUPPRESS)
    options.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                         help="child processes counted at once")
    args = options.parse_args()
    if args.child:
        setting, label, variant, calls = args.child
        run_child(setting, label, variant, int(calls))
        return
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed: apt-get install valgrind")

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        imports = submit_imports(pool)
        figures = measure_calls(pool)
        print("instructions per call")
        print_calls(figures)
        imported = import_counts(imports)
    if imported:
        print("\ninstructions per import: native %d, peer from .pyc %d (%.3f)"
              % (imported["native"], imported["peer"], imported["native"] / imported["peer"]))
    else:
        print("\ninstructions per import: not counted, the interpreter has no symbols to start "
              "and end the count at")
    print("summary: " + summarise_calls(figures))
    counted_real = real_parser_counts(figures)
    print(run.untupled_line(run.untupled(counted_real), "instructions"))
    judged = run.summarise(lambda setting, case, against: ratio(figures, setting, case, against),
                           counted_real)
    if imported:
        judged["import"] = imported["native"] / imported["peer"]
    print()
    targets.report(targets.verdicts(judged, "bench-instructions"), "make bench-instructions")


if __name__ == "__main__":
    main()
