"""A pipeline step on Spark: the session comes from the settings, and every executor reads its own
copy of them.

The step lays the query log window out as one task per day; each task names the input of its day
from the configuration that the executor unpacked (the logs are assumed to be partitioned by day
under hdfs_input_path).

On a workstation, with pyspark installed, from a clone after `make build`:
    PYTHONPATH=. python examples/spark_step.py local[2]
Through the spark-submit lines of the README, without an argument: spark-submit's flags and
--conf win, and the configuration fills in what they left unset. Where each property of the
session came from goes to stderr.
"""
import os
import sys
from datetime import date, datetime, timedelta
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

try:
    from src.preprocessor import proc_conf
    from src.preprocessor.spark_conf import (ARCHIVES, not_applying, session_properties,
                                             shipped_config_warnings, submitted_properties)
except ImportError as error:  # such as a tree built for another interpreter: one line says which
    sys.exit(f"spark_step.py: {error}")

from pyspark.sql import SparkSession


def start_session(master: Optional[str] = None) -> SparkSession:
    submitted = submitted_properties()
    properties = session_properties(master, submitted)
    builder = SparkSession.builder
    for key, value in properties.items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    effective = dict(spark.sparkContext.getConf().getAll())
    running = effective.get("spark.master", "")
    for key, configured in session_properties(master).items():
        notes = [source(key, configured, master, properties, submitted),
                 not_applying(key, running)]
        print(f"{key} = {effective.get(key, '(unset)')} "
              f"({'; '.join(filter(None, notes))})", file=sys.stderr)
    archives = ",".join(effective.get(key, "") for key in ARCHIVES)
    for warning in shipped_config_warnings(archives):
        print(warning, file=sys.stderr)
    return spark


def source(key: str, configured: str, master: Optional[str], set_here: Dict[str, str],
           submitted: Dict[str, str]) -> str:
    """Where the session's value of key came from, for the line on stderr."""
    if key == "spark.master" and master is not None:
        return "from the step's argument"
    if key not in set_here:
        return f"from spark-submit; the configuration says {configured}"
    if key == "spark.driver.memory" and submitted:
        return "from the configuration, too late for the running driver: give --driver-memory"
    return "from the configuration"


def window_days() -> List[date]:
    start, end = proc_conf.get_query_log_timestamp()
    first = datetime.fromisoformat(start).date()
    last = datetime.fromisoformat(end).date()
    return [first + timedelta(days=offset) for offset in range((last - first).days + 1)]


def day_input(day: date) -> Tuple[str, str, str]:
    """Runs on an executor, whose module answers from the executor's configuration; the last item
    is where that configuration lies, seen from the executor's working directory."""
    config = Path(proc_conf.__file__).parents[2] / "config" / "varnelo_config.cfg"
    return (day.isoformat(), f"{proc_conf.get_hdfs_inputpath()}/dt={day.isoformat()}",
            os.path.relpath(config))


def main(argv: Sequence[str]) -> None:
    spark = start_session(argv[1] if len(argv) > 1 else None)
    try:
        days = window_days()
        inputs: List[Tuple[str, str, str]] = (
            spark.sparkContext.parallelize(days, len(days)).map(day_input).collect())
        print(f"{proc_conf.get_app_name()}: {len(inputs)} days of query logs")
        for day, path, _ in inputs:
            print(f"{day} {path}")
        print("read on the executors from " + ", ".join(sorted({read for _, _, read in inputs})))
    finally:
        spark.stop()


if __name__ == "__main__":
    main(sys.argv)
