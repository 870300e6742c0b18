"""A real Spark job (make test-spark) on a local cluster of two executor JVMs, each with its own
Python workers, as on a cluster: the archive of `make dist`, carrying a marked copy of the
configuration (every value differs from the driver's, one setting left out), reaches the
executors through spark.archives; each executor unpacks it into its work directory and imports
the module from there.

Runs in the Spark lane's environment (requirements-spark.txt) with PROC_CONF_DIST naming the
archive and PYSPARK_PYTHON the executors' interpreter; elsewhere it is skipped.
"""
import collections
import configparser
import hashlib
import io
import os
import pickle
import re
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest

from conftest import REPO, SHIPPED_CONFIG

pyspark = pytest.importorskip("pyspark", reason="pyspark is in the Spark lane's venv only")

MASTER = "local-cluster[2,1,1024]"  # two executors of one core and 1 GiB each
EXECUTORS = 2
TASKS = 16
MODULE = "src.preprocessor.proc_conf"
LEFT_OUT = ("rl", "gamma")  # missing from the shipped copy only
# The driver's spark section, sized to the local cluster: an executor asking for more than a
# worker has is never granted, and the job would wait for it forever.
DRIVER_SPARK_SECTION = {
    "spark_master": "yarn",
    "app_name": "proc_conf_spark_lane",
    "spark_num_executors": "2",
    "spark_executor_memory": "512m",
    "spark_driver_memory": "512m",
    "executor_cores": "1",
    "session_timeout": "120",
}


# Keeps every socket on the loopback interface and the web UI off.
LANE_PROPERTIES = {
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
}


def parser_of(text):
    parser = configparser.ConfigParser()
    parser.read_string(text)
    return parser


def text_of(parser):
    stream = io.StringIO()
    parser.write(stream)
    return stream.getvalue()


def driver_config():
    parser = parser_of(SHIPPED_CONFIG.read_text(encoding="utf-8"))
    parser["spark"] = DRIVER_SPARK_SECTION
    return text_of(parser)


def marked(value):
    """A value of the same form that differs from value."""
    for convert, step in [(int, 1), (float, 0.5)]:
        try:
            return str(convert(value) + step)
        except ValueError:
            pass
    return value + "_shipped"


def shipped_config(driver_text):
    parser = parser_of(driver_text)
    for section in parser.sections():
        for key, value in parser.items(section):
            parser.set(section, key, marked(value))
    parser.remove_option(*LEFT_OUT)
    return text_of(parser)


def readings(module):
    """Every reader call of the settings report against module, as plain data: ("value", v) or
    ("error", type, message)."""
    from src.preprocessor import report

    return {
        report.call_text(outcome.reader):
            ("value", outcome.value) if outcome.error is None
            else ("error", report.error_type(outcome.error), str(outcome.error))
        for outcome in report.read_all(module)
    }


def probe(_):
    """One task: where it runs, whether its worker had imported the module before, and what the
    module reads there."""
    imported_before = MODULE in sys.modules
    from src.preprocessor import proc_conf

    time.sleep(0.05)  # spreads the tasks over both executors
    return {
        "pid": os.getpid(),
        "executor": Path.cwd().name,  # the work directory is work/<application>/<executor>
        "workdir": os.getcwd(),
        "python": sys.executable,
        "imported_before": imported_before,
        "module": id(proc_conf),
        "parser": id(proc_conf.g_cfg),
        "file": proc_conf.__file__,
        "readings": readings(proc_conf),
    }


def fresh_parser(_):
    from src.preprocessor import proc_conf

    parser = proc_conf.init_config()
    return {
        "is_bound": parser is proc_conf.g_cfg,
        "content": {section: dict(parser[section]) for section in parser.sections()},
    }


def repack(archive, config_text, target):
    """The archive with its configuration replaced by config_text, and its MANIFEST saying so."""
    data = config_text.encode("utf-8")
    with tarfile.open(archive) as source, tarfile.open(target, "w:gz") as packed:
        for member in source.getmembers():
            if member.name == "config/varnelo_config.cfg":
                member.size = len(data)
                packed.addfile(member, io.BytesIO(data))
            elif member.name == "MANIFEST":
                manifest = re.sub(r"^\w+(  config/varnelo_config\.cfg)$",
                                  lambda found: hashlib.sha256(data).hexdigest() + found.group(1),
                                  source.extractfile(member).read().decode(), flags=re.M)
                member.size = len(manifest.encode())
                packed.addfile(member, io.BytesIO(manifest.encode()))
            else:
                packed.addfile(member, source.extractfile(member) if member.isfile() else None)
    return target


@pytest.fixture(scope="module")
def dist_archive():
    archive = os.environ.get("PROC_CONF_DIST")
    assert archive and Path(archive).is_file(), "PROC_CONF_DIST must name the make dist archive"
    assert os.environ.get("PYSPARK_PYTHON"), "PYSPARK_PYTHON must name the executors' Python"
    return Path(archive)


@pytest.fixture(scope="module")
def texts():
    driver = driver_config()
    return {"driver": driver, "shipped": shipped_config(driver)}


@pytest.fixture(scope="module")
def driver_root(dist_archive, texts, tmp_path_factory):
    """The archive unpacked with the driver's configuration, and the Spark example beside it."""
    root = tmp_path_factory.mktemp("driver")
    with tarfile.open(dist_archive) as opened:
        opened.extractall(root, filter="data")
    (root / "config" / "varnelo_config.cfg").write_text(texts["driver"], encoding="utf-8")
    (root / "examples").mkdir()
    shutil.copy2(REPO / "examples" / "spark_step.py", root / "examples")
    return root


@pytest.fixture(scope="module")
def driver(driver_root):
    """The module and the session properties on the driver, imported from the driver's tree."""
    sys.path.insert(0, str(driver_root))
    for name in [MODULE, "src.preprocessor", "src"]:
        sys.modules.pop(name, None)
    from src.preprocessor import proc_conf, spark_conf

    assert Path(proc_conf.__file__).parent == driver_root / "src" / "preprocessor"
    return proc_conf, spark_conf


@pytest.fixture(scope="module")
def shipped_archive(dist_archive, texts, tmp_path_factory):
    return repack(dist_archive, texts["shipped"],
                  tmp_path_factory.mktemp("shipped") / dist_archive.name)


@pytest.fixture(scope="module")
def spark(driver, shipped_archive):
    from pyspark import cloudpickle
    from pyspark.sql import SparkSession

    # The task functions of this file go to the executors by value: the executors cannot
    # import the test module.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    _, spark_conf = driver
    lane = {
        **LANE_PROPERTIES,
        "spark.archives": f"{shipped_archive}#app",
        "spark.executorEnv.PYTHONPATH": "app",
        "spark.python.worker.reuse": "true",
        "spark.task.maxFailures": "1",
        # Start the jobs only once both executors have registered.
        "spark.cores.max": str(EXECUTORS),
        "spark.scheduler.minRegisteredResourcesRatio": "1.0",
    }
    builder = SparkSession.builder
    for key, value in {**spark_conf.session_properties(MASTER), **lane}.items():
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    yield session
    session.stop()


@pytest.fixture(scope="module")
def probes(spark):
    """The first job of the session, so that no task before it has imported the module."""
    return spark.sparkContext.parallelize(range(TASKS), TASKS).map(probe).collect()


def test_session_comes_from_the_settings(spark, driver):
    conf = spark.sparkContext.getConf()
    assert conf.get("spark.master") == MASTER
    assert conf.get("spark.app.name") == DRIVER_SPARK_SECTION["app_name"]
    assert conf.get("spark.executor.memory") == DRIVER_SPARK_SECTION["spark_executor_memory"]
    assert conf.get("spark.network.timeout") == DRIVER_SPARK_SECTION["session_timeout"] + "s"


def test_every_task_reads_the_shipped_copy(probes, driver, texts):
    proc_conf, _ = driver
    own = readings(proc_conf)
    bound = proc_conf.g_cfg
    proc_conf.g_cfg = parser_of(texts["shipped"])
    try:
        shipped = readings(proc_conf)
    finally:
        proc_conf.g_cfg = bound
    assert all(own[call] != shipped[call] for call in own)  # every value is marked
    assert shipped["get_gamma()"] == (
        "error", "configparser.NoOptionError", "No option 'gamma' in section: 'rl'")
    for task in probes:
        assert task["readings"] == shipped
        assert Path(task["file"]).parent == Path(task["workdir"], "app", "src", "preprocessor")
        assert task["python"] == os.environ["PYSPARK_PYTHON"]


def test_each_worker_imports_the_module_once(probes):
    by_worker = collections.defaultdict(list)
    for task in probes:
        by_worker[task["pid"]].append(task)
    assert len({task["executor"] for task in probes}) == EXECUTORS
    assert max(len(tasks) for tasks in by_worker.values()) > 1
    for tasks in by_worker.values():
        assert len({task["executor"] for task in tasks}) == 1
        assert [task["imported_before"] for task in tasks].count(False) == 1
        assert len({(task["module"], task["parser"]) for task in tasks}) == 1
    print(f"\n{len(probes)} tasks on {EXECUTORS} executors; tasks per worker pid: "
          + ", ".join(f"{pid}: {len(tasks)} (executor {tasks[0]['executor']})"
                      for pid, tasks in sorted(by_worker.items())))


def test_reader_captured_on_the_driver_answers_from_the_executors_copy(spark, driver, texts):
    proc_conf, _ = driver
    reader = proc_conf.get_app_name
    assert pickle.loads(pickle.dumps(reader)) is reader  # by its qualified name
    answers = spark.sparkContext.parallelize(range(4), 4).map(lambda _: reader()).collect()
    assert set(answers) == {parser_of(texts["shipped"]).get("spark", "app_name")}
    assert reader() == DRIVER_SPARK_SECTION["app_name"]


def test_init_config_reads_the_executors_copy(spark, texts):
    shipped = parser_of(texts["shipped"])
    expected = {section: dict(shipped[section]) for section in shipped.sections()}
    for result in spark.sparkContext.parallelize(range(4), 4).map(fresh_parser).collect():
        assert result == {"is_bound": False, "content": expected}


def test_setting_missing_from_the_shipped_file_fails_the_task(spark, driver):
    proc_conf, _ = driver
    reader = proc_conf.get_gamma
    with pytest.raises(Exception) as raised:
        spark.sparkContext.parallelize(range(2), 2).map(lambda _: reader()).collect()
    assert "configparser.NoOptionError: No option 'gamma' in section: 'rl'" in str(raised.value)
    assert isinstance(reader(), float)  # the driver's own file has it


def test_spark_submit_runs_the_example_step(driver_root, shipped_archive, texts):
    """The README's route: spark-submit from the driver's tree, the archive through --archives;
    what spark-submit sets wins over the driver's configuration, which fills in the rest."""
    spark_home = Path(os.environ.get("SPARK_HOME") or Path(pyspark.__file__).parent)
    settings = [f"{key}={value}" for key, value in LANE_PROPERTIES.items()]
    completed = subprocess.run(
        [str(spark_home / "bin" / "spark-submit"), "--master", MASTER,
         "--archives", f"{shipped_archive}#app", "--conf", "spark.executorEnv.PYTHONPATH=app",
         *(part for setting in settings for part in ("--conf", setting)),
         "--conf", "spark.network.timeout=300s", "--name", "named_by_submit",
         "--driver-memory", DRIVER_SPARK_SECTION["spark_driver_memory"],
         "examples/spark_step.py"],
        cwd=str(driver_root), env={**os.environ, "PYTHONPATH": "."},
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    # spark-submit passes the driver's stderr, where the step names its sources, to its stdout.
    lines = completed.stdout.splitlines()
    lines = lines[next(n for n, line in enumerate(lines) if line.startswith("spark.master = ")):]
    driver, shipped = parser_of(texts["driver"]), parser_of(texts["shipped"])
    timeout = driver.get("spark", "session_timeout")
    memory = DRIVER_SPARK_SECTION["spark_executor_memory"]
    assert lines[:7] == [
        f"spark.master = {MASTER} (from spark-submit; the configuration says yarn)",
        "spark.app.name = named_by_submit (from spark-submit; the configuration says "
        f"{DRIVER_SPARK_SECTION['app_name']})",
        "spark.executor.instances = 2 (from the configuration; does not apply to master "
        f"{MASTER}: YARN and Kubernetes only)",
        f"spark.executor.memory = {memory} (from the configuration)",
        f"spark.driver.memory = {memory} (from spark-submit; the configuration says {memory})",
        "spark.executor.cores = 1 (from the configuration)",
        f"spark.network.timeout = 300s (from spark-submit; the configuration says {timeout}s)",
    ]
    warning, heading, *days, read_from = lines[7:]
    assert warning.startswith(f"warning: the driver reads {driver_root}/config/varnelo_config.cfg, "
                              "which differs from the config/varnelo_config.cfg of ")
    assert str(shipped_archive) in warning
    assert heading == f"{driver.get('spark', 'app_name')}: {len(days)} days of query logs"
    assert days[0].startswith(driver.get("raw_file", "q_log_start_time")[:10] + " ")
    shipped_input = shipped.get("raw_file", "hdfs_input_path")
    for line in days:
        day, path = line.split()
        assert path == f"{shipped_input}/dt={day}"
    assert read_from == "read on the executors from app/config/varnelo_config.cfg"


def test_the_docs_own_job_runs_as_written(driver_root, shipped_archive):
    """docs/spark.md's job of one's own, under spark-submit from the driver's tree: it says what
    does not apply to the local cluster and that the driver reads other settings than the
    executors."""
    text = (REPO / "docs" / "spark.md").read_text(encoding="utf-8")
    (job,) = [block.split("```")[0] for block in text.split("```python\n")[1:]
              if "shipped_config_warnings(archives)" in block.split("```")[0]]
    (driver_root / "own_job.py").write_text(job, encoding="utf-8")
    spark_home = Path(os.environ.get("SPARK_HOME") or Path(pyspark.__file__).parent)
    settings = [f"{key}={value}" for key, value in LANE_PROPERTIES.items()]
    completed = subprocess.run(
        [str(spark_home / "bin" / "spark-submit"), "--master", MASTER,
         "--archives", f"{shipped_archive}#app", "--conf", "spark.executorEnv.PYTHONPATH=app",
         *(part for setting in settings for part in ("--conf", setting)),
         "--driver-memory", DRIVER_SPARK_SECTION["spark_driver_memory"], "own_job.py"],
        cwd=str(driver_root), env={**os.environ, "PYTHONPATH": "."},
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert (f"spark.executor.instances: does not apply to master {MASTER}: YARN and Kubernetes "
            "only") in lines, completed.stdout
    (warning,) = [line for line in lines if line.startswith("warning: ")]
    assert warning.startswith(f"warning: the driver reads {driver_root}/config/varnelo_config.cfg, "
                              "which differs from the config/varnelo_config.cfg of ")
    assert str(shipped_archive) in warning
