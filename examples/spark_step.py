"""A pipeline step on Spark: the session comes from the settings, and every executor reads its own
copy of them.

The step lays the query log window out as one task per day; each task names the input of its day
from the configuration that the executor unpacked (the logs are assumed to be partitioned by day
under hdfs_input_path).

On a workstation, with pyspark installed, from the top of an installation tree:
    PYTHONPATH=. python examples/spark_step.py local[2]
On the cluster through the spark-submit line of the README, without an argument: the configured
spark_master is used.
"""
import sys
from datetime import date, datetime, timedelta
from typing import List, Optional, Sequence, Tuple

from pyspark.sql import SparkSession

from src.preprocessor import proc_conf
from src.preprocessor.spark_conf import session_properties


def start_session(master: Optional[str] = None) -> SparkSession:
    builder = SparkSession.builder
    for key, value in session_properties(master).items():
        builder = builder.config(key, value)
    return builder.getOrCreate()


def window_days() -> List[date]:
    start, end = proc_conf.get_query_log_timestamp()
    first = datetime.fromisoformat(start).date()
    last = datetime.fromisoformat(end).date()
    return [first + timedelta(days=offset) for offset in range((last - first).days + 1)]


def day_input(day: date) -> Tuple[str, str]:
    """Runs on an executor, whose module answers from the executor's configuration."""
    return day.isoformat(), f"{proc_conf.get_hdfs_inputpath()}/dt={day.isoformat()}"


def main(argv: Sequence[str]) -> None:
    spark = start_session(argv[1] if len(argv) > 1 else None)
    try:
        days = window_days()
        inputs: List[Tuple[str, str]] = (
            spark.sparkContext.parallelize(days, len(days)).map(day_input).collect())
        print(f"{proc_conf.get_app_name()}: {len(inputs)} days of query logs")
        for day, path in inputs:
            print(f"{day} {path}")
    finally:
        spark.stop()


if __name__ == "__main__":
    main(sys.argv)
