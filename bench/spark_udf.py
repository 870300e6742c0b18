"""Spark UDF benchmark: a job whose Python UDF calls readers on every row, `make bench-spark`.

The job runs on a local cluster of two executor JVMs of one core each, every socket on
127.0.0.1, with the archive of `make dist` shipped to the executors through spark.archives as a
deployment ships it, bench/peer.py added to it beside the module. The input is a cached
DataFrame of query-log lines, "query_id,cost,hits", as bench/rows.py makes them; the job maps
each line through a row-at-a-time Python UDF and sums a checksum of the results, so that every
row goes to a Python worker and back. The UDF does what bench/rows.py's transform does for a row:
it calls get_filter_ratio(), get_batch_size(), get_epoch() and get_result_path(DataType.MV),
keeps the row when hits times the ratio reach 1 and returns "path,batch,cost times epochs".
Four UDFs, the same job otherwise:
  native  the readers of src.preprocessor.proc_conf, as the executors import it from the archive
  peer    the readers of bench/peer.py, from the same archive and its configuration
  cached  the four values read once on the driver and captured: the row's work without reading
  empty   returns its line as it came: reads nothing and does nothing, so that its job is what
          Spark itself costs (the scan, the rows to the worker and back, the checksum)
The UDF's work is a job's time less the empty job's; the figure judged is native/peer of that
work. Each round runs the four jobs back to back, in an order that rotates from round to round; a
time is the minimum over the rounds and a ratio the median over the rounds of the ratio within
one round. A first pass of each job, untimed, starts the Python workers, imports the modules in
them and checks that native, peer and cached give the same checksum. The run ends with one
verdict per target stated for the interpreter; it is not a test, and exits 1 after the verdicts
on a miss.
"""
import argparse
import io
import math
import os
import statistics
import sys
import tarfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path[:0] = [str(BENCH)]

from targets import Target, report, verdicts  # noqa: E402
from workload import READS  # noqa: E402

MASTER = "local-cluster[2,1,1024]"  # two executors of one core and 1 GiB each
EXECUTORS = 2
READERS = ("get_filter_ratio", "get_batch_size", "get_epoch", "get_result_path", "DataType")
VARIANTS = ("native", "peer", "cached", "empty")

# Every socket on the loopback interface, no web UI, and the rows handed to the UDF pickled
# one at a time, as a plain Python UDF gets them.
SESSION = {
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
    "spark.executor.memory": "768m",
    "spark.driver.memory": "768m",
    "spark.python.worker.reuse": "true",
    "spark.sql.execution.pythonUDF.arrow.enabled": "false",
    "spark.task.maxFailures": "1",
    "spark.cores.max": str(EXECUTORS),
    "spark.scheduler.minRegisteredResourcesRatio": "1.0",
    "spark.executorEnv.PYTHONPATH": "app:app/bench",
}

ROW = """\
query_id, cost, hits = line.split(",")
if int(hits) * ratio >= 1.0:
    return "%s,%d,%.1f" % (path, int(query_id) // batch_size, float(cost) * epochs)
return None
"""

TARGETS = {(3, minor): [Target("spark UDF: native/peer, UDF work", "work", 0.25)]
           for minor in (12, 14)}


def indent(text, depth):
    return "".join("    " * depth + line + "\n" for line in text.splitlines())


def row_function(module, cached=False):
    """The UDF's body over `module`'s readers, which are its globals as after `from ... import`;
    with `cached` the four values are read now and captured instead. A function of no module, so
    that Spark's pickler ships it by value and the readers by their names: each executor resolves
    them to the modules it imports from the archive."""
    namespace = {name: getattr(module, name) for name in READERS}
    if cached:
        exec(compile(READS, "<cached reads>", "exec"), namespace)
        namespace = {name: namespace[name] for name in ("ratio", "batch_size", "epochs", "path")}
    source = "def row(line):\n" + indent(("" if cached else READS) + ROW, 1)
    exec(compile(source, "<%s row>" % module.__name__, "exec"), namespace)
    return namespace["row"]


def empty_row(line):
    return line


def figures_of(per_round):
    """The figures of the rounds, each {variant: seconds}: the medians of the ratios within a
    round of the UDF work (native/peer after the empty job is taken from both, and the reads
    alone, after the cached job is), and of the whole jobs. A ratio whose divisor is not above
    zero is nan: the rows are too few for the work to show above the noise."""
    def median(ratios):
        ratios = list(ratios)
        return math.nan if any(math.isnan(r) for r in ratios) else statistics.median(ratios)

    def ratio(times, base):
        over = times["peer"] - times[base]
        return (times["native"] - times[base]) / over if over > 0 else math.nan

    return {
        "work": median(ratio(times, "empty") for times in per_round),
        "reads": median(ratio(times, "cached") for times in per_round),
        "job": median(times["native"] / times["peer"] for times in per_round),
    }


def order_of(round_):
    shift = round_ % len(VARIANTS)
    return VARIANTS[shift:] + VARIANTS[:shift]


# ---- On Spark ---------------------------------------------------------------------------------

def shipped_archive(archive, target):
    """The archive of `make dist` with bench/peer.py added as bench/peer.py, where it finds the
    archive's configuration one level up."""
    data = (BENCH / "peer.py").read_bytes()
    with tarfile.open(archive) as source, tarfile.open(target, "w:gz") as packed:
        for member in source.getmembers():
            packed.addfile(member, source.extractfile(member) if member.isfile() else None)
        member = tarfile.TarInfo("bench/peer.py")
        member.size, member.mode, member.mtime = len(data), 0o644, int(time.time())
        packed.addfile(member, io.BytesIO(data))
    return target


def session(archive):
    from pyspark.sql import SparkSession

    builder = SparkSession.builder.master(MASTER).appName("proc_conf_bench_spark")
    for key, value in {**SESSION, "spark.archives": "%s#app" % archive}.items():
        builder = builder.config(key, value)
    return builder.getOrCreate()


def jobs(spark, rows, partitions, functions):
    """One job per UDF over the same cached lines: a callable that runs it and returns its
    checksum, (count, sum of CRC-32) of the results that are not null."""
    from pyspark.sql import functions as F

    lines = spark.range(0, rows, numPartitions=partitions).selectExpr(
        "format_string('%d,%.1f,%d', id, ((id * 37) % 1000) / 10, id % 50) AS line").cache()
    lines.count()

    # A plan made anew at each run: a plan run again skips its map stage, the shuffle's output
    # kept from the run before.
    def job(function):
        udf = F.udf(function, "string")

        def run():
            out = lines.select(udf("line").alias("out"))
            return tuple(out.agg(F.count("out"), F.sum(F.crc32("out"))).collect()[0])
        return run

    return {name: job(function) for name, function in functions.items()}


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--archive", type=Path, required=True, help="the make dist archive")
    options.add_argument("--scratch", type=Path, required=True, help="a directory of the run's")
    options.add_argument("--rows", type=int, default=1_000_000, help="rows per job")
    options.add_argument("--partitions", type=int, default=8, help="tasks per job")
    options.add_argument("--rounds", type=int, default=7, help="jobs of each UDF")
    args = options.parse_args()
    if not os.environ.get("PYSPARK_PYTHON"):
        sys.exit("PYSPARK_PYTHON must name the executors' interpreter")
    # The JVMs that the session starts (driver, master, workers) bind where this says.
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

    sys.path[:0] = [str(REPO)]
    import peer
    from src.preprocessor import proc_conf

    archive = shipped_archive(args.archive, args.scratch / "shipped.tar.gz")
    functions = {"native": row_function(proc_conf), "peer": row_function(peer),
                 "cached": row_function(proc_conf, cached=True), "empty": empty_row}
    spark = session(archive)
    try:
        run = jobs(spark, args.rows, args.partitions, functions)
        checks = {name: run[name]() for name in VARIANTS}
        if len({checks[name] for name in ("native", "peer", "cached")}) != 1:
            sys.exit("the UDFs disagree on their results: %r" % checks)
        print("%s, %d rows in %d tasks, %d readers called per row; seconds per job" % (
            MASTER, args.rows, args.partitions, READS.count("get_")), flush=True)
        print("%-7s %8s %8s %8s %8s %11s %11s %11s" % (
            "round", *VARIANTS, "work n/p", "reads n/p", "job n/p"), flush=True)
        per_round = []
        for number in range(args.rounds):
            times = {name: timed(run[name]) for name in order_of(number)}
            per_round.append(times)
            shown = figures_of([times])
            print("%-7d %8.3f %8.3f %8.3f %8.3f %11.3f %11.3f %11.3f" % (
                number + 1, *(times[name] for name in VARIANTS), shown["work"],
                shown["reads"], shown["job"]), flush=True)
    finally:
        spark.stop()
    best = {name: min(times[name] for times in per_round) for name in VARIANTS}
    figures = figures_of(per_round)
    print("%-7s %8.3f %8.3f %8.3f %8.3f %11.3f %11.3f %11.3f" % (
        "best", *(best[name] for name in VARIANTS), figures["work"], figures["reads"],
        figures["job"]), flush=True)
    print("UDF work per row, ns of the job's time, both executors at once (best less the empty "
          "job's):\n  native %.0f, peer %.0f, cached %.0f"
          % tuple((best[name] - best["empty"]) / args.rows * 1e9
                  for name in ("native", "peer", "cached")), flush=True)
    print("(work: less the empty job; reads: less the cached job; job: whole jobs; times:\n"
          " minimum over the rounds; ratios: median of the ratios within a round)\n", flush=True)
    report(verdicts(figures, table=TARGETS), "make bench-spark")


if __name__ == "__main__":
    main()
