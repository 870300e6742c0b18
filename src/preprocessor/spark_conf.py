"""The Spark session of the pipeline, from the readers of the configuration's `spark` section.

    from pyspark.sql import SparkSession
    from src.preprocessor.spark_conf import session_properties

    builder = SparkSession.builder
    for key, value in session_properties().items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()

It lives beside the module, not in it: the module's namespace holds its readers and nothing else.
"""
from typing import Dict, Optional

from . import proc_conf


def session_properties(master: Optional[str] = None) -> Dict[str, str]:
    """The properties for SparkSession.builder, read from the bound configuration at the call.

    master, when given, replaces the configured `spark_master` (a workstation or a test cluster
    instead of the configured YARN). A missing or malformed setting raises the reader's error.
    `spark.driver.memory` takes effect only where the session starts the driver's JVM (a plain
    `python step.py`); under spark-submit the driver is already running, so give it there
    (`--driver-memory`).
    """
    return {
        "spark.master": proc_conf.get_spark_master() if master is None else master,
        "spark.app.name": proc_conf.get_app_name(),
        "spark.executor.instances": proc_conf.get_spark_num_executors(),
        "spark.executor.memory": proc_conf.get_spark_executor_memory(),
        "spark.driver.memory": proc_conf.get_driver_memory(),
        "spark.executor.cores": proc_conf.get_executor_cores(),
        # session_timeout is the seconds the session may wait on its cluster before giving up.
        # Spark has no session timeout of its own outside Spark Connect; the network timeout is
        # the one that bounds every wait between driver and executors (RPC asks, executor
        # heartbeats, shuffle connections; 120s by default).
        "spark.network.timeout": f"{proc_conf.get_session_timeout()}s",
    }
