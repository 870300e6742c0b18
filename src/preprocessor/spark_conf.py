"""The Spark session of the pipeline, from the readers of the configuration's `spark` section.

    from pyspark.sql import SparkSession
    from src.preprocessor.spark_conf import session_properties, submitted_properties

    builder = SparkSession.builder
    for key, value in session_properties(submitted=submitted_properties()).items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()

Under spark-submit its flags, `--conf` and spark-defaults.conf win: the configuration fills in
only what they left unset. It lives beside the module, not in it: the module's namespace holds
its readers and nothing else.
"""
import os
import sys
from typing import Collection, Dict, Optional

from . import proc_conf

APP_NAME = "spark.app.name"


def session_properties(master: Optional[str] = None,
                       submitted: Collection[str] = ()) -> Dict[str, str]:
    """The properties for SparkSession.builder, read from the bound configuration at the call.

    master, when given, replaces the configured `spark_master` (a workstation or a test cluster
    instead of the configured YARN) and is kept even where submitted holds one. submitted names
    the properties already set where the session starts, such as the keys of
    submitted_properties(); those are left out, so that the value already set wins. A missing or
    malformed setting raises the reader's error, whether or not its property is left out.
    `spark.driver.memory` takes effect only where the session starts the driver's JVM (a plain
    `python step.py`); under spark-submit the driver is already running, so give it there
    (`--driver-memory`).
    """
    properties = {
        "spark.master": proc_conf.get_spark_master() if master is None else master,
        APP_NAME: proc_conf.get_app_name(),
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
    return {key: value for key, value in properties.items()
            if key not in submitted or (key == "spark.master" and master is not None)}


def submitted_properties() -> Dict[str, str]:
    """The Spark properties that spark-submit gave this driver: its flags, `--conf` and
    spark-defaults.conf, as the driver's JVM holds them before the session starts.

    Empty where no spark-submit started the process (a plain `python step.py`), without
    importing pyspark. spark-submit always sets `spark.master` (`local[*]` without `--master`)
    and names the application after its script without `--name`; that name is left out here,
    so that the configured `app_name` applies. spark-submit drops `--executor-memory`,
    `--executor-cores` and `--num-executors` for a local master (`local-cluster` too): give those
    with `--conf` there.
    """
    # spark-submit hands the Python driver the port of the JVM it started; without it there is
    # no JVM yet, and starting one here would only report its defaults.
    if "PYSPARK_GATEWAY_PORT" not in os.environ:
        return {}
    from pyspark import SparkConf, SparkContext

    SparkContext._ensure_initialized()  # the gateway to that JVM, which the session reuses
    given = dict(SparkConf().getAll())
    if given.get(APP_NAME) == os.path.basename(sys.argv[0]):
        del given[APP_NAME]
    return given
