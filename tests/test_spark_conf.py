"""The Spark properties of src/preprocessor/spark_conf.py, from a parser bound to the module (no
Spark needed), those that spark-submit already set left out, and the Spark example under strict
mypy."""
import configparser
import hashlib
import importlib
import io
import shutil
import sys
import tarfile
from pathlib import Path

import pytest

from conftest import REPO
from test_stubs import mypy  # noqa: F401 (fixture)

SPARK_SECTION = """\
    [spark]
    spark_master = yarn
    app_name = nightly_mv
    spark_num_executors = 12
    spark_executor_memory = 6g
    spark_driver_memory = 3g
    executor_cores = 2
    session_timeout = 900
    """
PROPERTIES = {
    "spark.master": "yarn",
    "spark.app.name": "nightly_mv",
    "spark.executor.instances": "12",
    "spark.executor.memory": "6g",
    "spark.driver.memory": "3g",
    "spark.executor.cores": "2",
    "spark.network.timeout": "900s",
}


@pytest.fixture(scope="module")
def spark_conf(proc_conf):
    """The module, imported beside the extension of the test process."""
    shutil.copy2(REPO / "src" / "preprocessor" / "spark_conf.py", Path(proc_conf.__file__).parent)
    return importlib.import_module("src.preprocessor.spark_conf")


@pytest.mark.parametrize("master, expected_master", [
    (None, "yarn"),
    ("local-cluster[2,1,1024]", "local-cluster[2,1,1024]"),
])
def test_properties_from_the_spark_section(spark_conf, bind_config, master, expected_master):
    bind_config(SPARK_SECTION)
    assert spark_conf.session_properties(master) == {**PROPERTIES, "spark.master": expected_master}


@pytest.mark.parametrize("edit, error, message", [
    (("session_timeout = 900\n", ""), configparser.NoOptionError,
     "No option 'session_timeout' in section: 'spark'"),
    (("[spark]", "[Spark]"), configparser.NoSectionError, "No section: 'spark'"),
    (("session_timeout = 900", "session_timeout = 15m"), ValueError,
     "invalid literal for int() with base 10: '15m'"),
])
@pytest.mark.parametrize("submitted", [(), set(PROPERTIES)], ids=["nothing set", "all set"])
def test_faulty_setting_raises_the_readers_error(spark_conf, bind_config, edit, error, message,
                                                 submitted):
    bind_config(SPARK_SECTION.replace(*edit))
    with pytest.raises(error) as raised:
        spark_conf.session_properties("local[2]", submitted)
    assert str(raised.value) == message


@pytest.mark.parametrize("master, submitted, left_out", [
    pytest.param(None, {"spark.master": "local-cluster[2,1,1024]", "spark.executor.memory": "512m",
                        "spark.submit.deployMode": "client"},
                 {"spark.master", "spark.executor.memory"}, id="flags"),
    pytest.param(None, set(PROPERTIES), set(PROPERTIES), id="everything set"),
    pytest.param("local[2]", {"spark.master", "spark.app.name"}, {"spark.app.name"},
                 id="the argument's master stays"),
])
def test_properties_already_set_are_left_out(spark_conf, bind_config, master, submitted,
                                             left_out):
    bind_config(SPARK_SECTION)
    expected = {**PROPERTIES, "spark.master": master or PROPERTIES["spark.master"]}
    assert spark_conf.session_properties(master, submitted) == {
        key: value for key, value in expected.items() if key not in left_out}


def test_nothing_is_submitted_outside_spark_submit(spark_conf, monkeypatch):
    monkeypatch.delenv("PYSPARK_GATEWAY_PORT", raising=False)
    imported = set(sys.modules)
    assert spark_conf.submitted_properties() == {}
    assert not {name for name in set(sys.modules) - imported if name.startswith("pyspark")}


def test_spark_example_passes_strict_mypy(mypy):  # noqa: F811 (fixture)
    completed = mypy(str(REPO / "examples" / "spark_step.py"), cwd=REPO)
    assert completed.returncode == 0, completed.stdout


@pytest.mark.parametrize("key, master, applies", [
    ("spark.executor.instances", "yarn", True),
    ("spark.executor.instances", "k8s://https://host:6443", True),
    ("spark.executor.instances", "local-cluster[2,1,1024]", False),
    ("spark.executor.instances", "spark://host:7077", False),
    ("spark.executor.memory", "local-cluster[2,1,1024]", True),
    ("spark.executor.memory", "local[2]", False),
    ("spark.executor.cores", "local[*]", False),
    ("spark.app.name", "local[2]", True),
])
def test_properties_that_do_not_apply_to_the_master(spark_conf, key, master, applies):
    reason = spark_conf.not_applying(key, master)
    assert (reason is None) == applies
    assert applies or reason.startswith(f"does not apply to master {master}: ")


def pack(path, config, first="MANIFEST"):
    """An archive laid out as make dist lays it out: the MANIFEST first, naming config's digest."""
    digest = hashlib.sha256(config.encode()).hexdigest()
    members = {"MANIFEST": f"proc_conf 1.0.0\n\n{digest}  config/varnelo_config.cfg\n",
               "config/varnelo_config.cfg": config}
    if first != "MANIFEST":
        members = {first: "", **members}
    with tarfile.open(path, "w:gz") as archive:
        for name, text in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(text.encode())
            archive.addfile(info, io.BytesIO(text.encode()))
    return members["MANIFEST"]


@pytest.fixture
def driver_tree(tmp_path):
    (tmp_path / "tree" / "config").mkdir(parents=True)
    (tmp_path / "tree" / "config" / "varnelo_config.cfg").write_text("[spark]\nshipped = 1\n")
    return tmp_path / "tree"


def test_a_driver_configuration_unlike_the_shipped_one_is_told(spark_conf, driver_tree, tmp_path):
    shipped = "[spark]\nshipped = 1\n"
    pack(tmp_path / "same.tar.gz", shipped)
    pack(tmp_path / "other.tar.gz", "[spark]\nedited = 1\n")
    pack(tmp_path / "env.tar.gz", "[spark]\nedited = 1\n", first="bin/python")
    archives = (f"file:{tmp_path}/same.tar.gz#app, {tmp_path}/other.tar.gz#app,"
                f"{tmp_path}/env.tar.gz#environment,hdfs://namenode/x.tar.gz#app")
    (warning,) = spark_conf.shipped_config_warnings(archives, driver_tree)
    assert warning.startswith(f"warning: the driver reads {driver_tree}/config/varnelo_config.cfg,"
                              f" which differs from the config/varnelo_config.cfg of "
                              f"{tmp_path}/other.tar.gz ")


def test_an_edit_after_unpacking_is_told_by_the_trees_manifest(spark_conf, driver_tree):
    manifest = pack(driver_tree.parent / "shipped.tar.gz", "[spark]\nshipped = 1\n")
    (driver_tree / "MANIFEST").write_text(manifest)
    assert spark_conf.shipped_config_warnings("hdfs://namenode/x.tar.gz#app", driver_tree) == []
    (driver_tree / "config" / "varnelo_config.cfg").write_text("[spark]\nedited = 1\n")
    (warning,) = spark_conf.shipped_config_warnings("", driver_tree)
    assert f"of the MANIFEST of {driver_tree} " in warning


def documented_properties():
    """The rows of docs/spark.md's table of [spark] keys: {key: property}."""
    text = (REPO / "docs" / "spark.md").read_text(encoding="utf-8")
    table = text.split("<!-- spark properties:")[1].split("<!-- end of spark properties -->")[0]
    rows = [line.split("|")[1:3] for line in table.splitlines()[3:] if line.startswith("| `")]
    return {key.strip(" `"): name.strip(" `") for key, name in rows}


def test_the_docs_table_names_the_property_each_key_becomes(spark_conf, bind_config):
    # Each key a value of its own, so that a property's value tells the key it came from.
    values = {key: f"{number}" for number, key in enumerate(
        ["spark_master", "app_name", "spark_num_executors", "spark_executor_memory",
         "spark_driver_memory", "executor_cores", "session_timeout"], start=101)}
    bind_config("[spark]\n" + "".join(f"{key} = {value}\n" for key, value in values.items()))
    from_key = {value: key for key, value in values.items()}
    made = {from_key[value.rstrip("s")]: name
            for name, value in spark_conf.session_properties().items()}
    assert documented_properties() == made
