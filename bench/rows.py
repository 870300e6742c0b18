"""Per-row benchmark: a plain-Python transform that calls readers on every row, `make bench-rows`.

Each row is a line of a query log, "query_id,cost,hits". The transform splits it, keeps the rows
whose hits times the filter ratio reach 1 and emits (result path, batch number, cost times epochs),
calling get_filter_ratio(), get_batch_size(), get_epoch() and get_result_path(DataType.MV) on every
row, as code does that reads its settings where it uses them. Three variants in one process:
  native  the transform with the readers of src.preprocessor.proc_conf
  peer    the same transform with the readers of bench/peer.py, bound to the same parser
  cached  the four values read once into locals before the loop, the rest unchanged
The readers are globals of the transform, as after `from ... import get_epoch`. Each round runs
every variant once over all the rows, in an order that rotates from round to round, with the
collector off as timeit has it. A time per row is the minimum over the rounds; a ratio is the
median over the rounds of the ratio within one round. A first pass of each variant, untimed,
checks that all three give the same output and warms what a first pass fills. The run ends with
one verdict per target that TARGETS states for the interpreter; it is not a test, and exits 1
after the verdicts only on a miss that no known limit of bench/targets.py explains.
"""
import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parent)]

import run  # noqa: E402  (the parser binding)
from run import peer, proc_conf  # noqa: E402
from targets import Target, report, verdicts  # noqa: E402
from workload import READS  # noqa: E402

ROW = """\
query_id, cost, hits = line.split(",")
if int(hits) * ratio >= 1.0:
    out.append((path, int(query_id) // batch_size, float(cost) * epochs))
"""


def indent(text, depth):
    return "".join("    " * depth + line + "\n" for line in text.splitlines())


def transform(module, cached):
    """The transform over `module`'s readers; with `cached` the reads move before the loop."""
    source = ("def transform(lines):\n" + indent(READS if cached else "", 1) + "    out = []\n"
              "    for line in lines:\n" + indent(("" if cached else READS) + ROW, 2)
              + "    return out\n")
    namespace = {name: getattr(module, name) for name in
                 ("get_filter_ratio", "get_batch_size", "get_epoch", "get_result_path",
                  "DataType")}
    exec(compile(source, "<%s transform>" % module.__name__, "exec"), namespace)
    return namespace["transform"]


VARIANTS = {
    "native": transform(proc_conf, cached=False),
    "peer": transform(peer, cached=False),
    "cached": transform(proc_conf, cached=True),
}

TARGETS = {(3, minor): [Target("rows: native/peer", "peer", 0.1),
                        Target("rows: native/cached", "cached", 2.5)]
           for minor in (9, 10, 11, 12, 13, 14, 15)}


def make_rows(count):
    return ["%d,%.1f,%d" % (i, (i * 37) % 1000 / 10, i % 50) for i in range(count)]


def timed(function, rows):
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        function(rows)
        return time.perf_counter_ns() - start
    finally:
        if enabled:
            gc.enable()


def measure(rows, rounds):
    """Yields each round's time per row, {variant: ns}, as it is measured."""
    names = list(VARIANTS)
    for round_ in range(rounds):
        shift = round_ % len(names)
        order = names[shift:] + names[:shift]
        yield {name: timed(VARIANTS[name], rows) / len(rows) for name in order}


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--rows", type=int, default=200_000, help="rows per pass")
    options.add_argument("--rounds", type=int, default=7, help="passes of each variant")
    args = options.parse_args()

    run.bind(run.REAL_PARSER)
    rows = make_rows(args.rows)
    results = {name: function(rows) for name, function in VARIANTS.items()}
    if results["native"] != results["peer"] or results["native"] != results["cached"]:
        sys.exit("the variants disagree on their output")
    del results
    print("%d rows, %d readers called per row; time per row in ns" % (
        args.rows, READS.count("get_")), flush=True)
    print("%-7s %10s %10s %10s %12s %14s" % (
        "round", *VARIANTS, "native/peer", "native/cached"), flush=True)
    per_round = []
    for number, times in enumerate(measure(rows, args.rounds), 1):
        per_round.append(times)
        print("%-7d %10.1f %10.1f %10.1f %12.3f %14.3f" % (
            number, *(times[name] for name in VARIANTS), times["native"] / times["peer"],
            times["native"] / times["cached"]), flush=True)
    best = {name: min(times[name] for times in per_round) for name in VARIANTS}
    figures = {against: statistics.median(t["native"] / t[against] for t in per_round)
               for against in ("peer", "cached")}
    print("%-7s %10.1f %10.1f %10.1f %12.3f %14.3f" % (
        "best", *(best[name] for name in VARIANTS), figures["peer"], figures["cached"]),
        flush=True)
    print("(times: minimum over the rounds; ratios: median of the ratios within a round)\n",
          flush=True)
    report(verdicts(figures, table=TARGETS), "make bench-rows")


if __name__ == "__main__":
    main()
