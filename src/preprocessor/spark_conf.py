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
import hashlib
import os
import sys
import tarfile
from pathlib import Path
from typing import Collection, Dict, List, Optional

from . import proc_conf

APP_NAME = "spark.app.name"
CONFIG = "config/varnelo_config.cfg"
# The properties that --archives sets, by cluster manager.
ARCHIVES = ("spark.archives", "spark.yarn.dist.archives")
# Property -> (the masters it applies to, said in words); a master is told by its prefix.
APPLIES_TO = {
    "spark.executor.instances": (("yarn", "k8s://"), "YARN and Kubernetes"),
    "spark.executor.memory": (("yarn", "k8s://", "spark://", "mesos://", "local-cluster"),
                              "a cluster manager, not local[...]"),
    "spark.executor.cores": (("yarn", "k8s://", "spark://", "mesos://", "local-cluster"),
                             "a cluster manager, not local[...]"),
}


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


def not_applying(key: str, master: str) -> Optional[str]:
    """Why the property key has no effect on master, or None where it may have one: local[...]
    runs every task in the driver's JVM, and a count of executors is asked for on YARN and
    Kubernetes only (a standalone or local cluster starts what its workers offer)."""
    masters, words = APPLIES_TO.get(key, ((), None))
    if words is None or master.startswith(masters):
        return None
    return f"does not apply to master {master}: {words} only"


def _manifest_digest(text: str) -> Optional[str]:
    """The SHA-256 that a MANIFEST of tools/dist.py gives the configuration."""
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        if name == CONFIG:
            return digest
    return None


def _archive_manifest(location: str) -> Optional[str]:
    """The MANIFEST of an archive of `make dist` at a local path, which packs it first; None for
    any other archive or where the path is not on this machine (hdfs://...)."""
    path = location[len("file:"):] if location.startswith("file:") else location
    if "://" in path or not os.path.isfile(path):
        return None
    try:
        with tarfile.open(path) as archive:
            first = archive.next()
            stream = archive.extractfile(first) if first and first.name == "MANIFEST" else None
            return stream.read().decode("utf-8") if stream else None
    except (OSError, tarfile.TarError, UnicodeDecodeError):
        return None


def shipped_config_warnings(archives: str, tree: Optional[Path] = None) -> List[str]:
    """A warning for each archive of archives (the comma-separated value of --archives) whose
    configuration differs from the one the driver reads from its tree; where none can be read
    here, the driver's file is compared with its tree's own MANIFEST, which tells an edit made
    after unpacking. tree defaults to the tree the module was imported from."""
    root = Path(proc_conf.__file__).resolve().parents[2] if tree is None else tree
    config = root / CONFIG
    if not config.is_file():
        return []
    own = hashlib.sha256(config.read_bytes()).hexdigest()
    compared = []
    for entry in filter(None, (part.strip() for part in archives.split(","))):
        location = entry.partition("#")[0]
        manifest = _archive_manifest(location)
        if manifest is not None:
            compared.append((location, _manifest_digest(manifest)))
    if not compared and (root / "MANIFEST").is_file():
        compared.append((f"the MANIFEST of {root}",
                         _manifest_digest((root / "MANIFEST").read_text(encoding="utf-8"))))
    return [f"warning: the driver reads {config}, which differs from the {CONFIG} of {where} "
            f"that the executors read (sha256 {own[:12]} against {digest[:12]}); pack the "
            f"archive again (make dist CONFIG=...) or unpack it again"
            for where, digest in compared if digest is not None and digest != own]
