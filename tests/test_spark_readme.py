"""The shell blocks of README.md's deployment section, as a user runs them: in a copy of the
checkout laid out as a fresh clone after `make dist spark-env`, each block as written, by `sh`.

The YARN and packed-environment blocks differ from the one-machine block only in the lines that a
cluster needs (CLUSTER_FORM); that is checked on the text everywhere. The runs themselves belong
to the Spark lane (`make test-spark`, which names its archive in PROC_CONF_DIST and its venv in
PROC_CONF_SPARK_VENV): the one-machine block, and the packed-environment block with the
one-machine lines put back in place of the cluster's.
"""
import configparser
import os
import shutil
import signal
import subprocess
import sys
from datetime import date, timedelta
from pathlib import Path

import pytest

from conftest import REPO, SHIPPED_CONFIG

SECTION = "## Deploying to a Spark cluster"
ONE_MACHINE = "Try it on one machine"
YARN = "spark-submit on YARN"
PACKED = "A packed environment with the wheel"
SPARK_HOME_LINE = ('export SPARK_HOME="$PWD/.venv-spark/lib/python3.9/site-packages/pyspark" '
                   "SPARK_LOCAL_IP=127.0.0.1\n")
# (one machine, cluster): the cluster's Spark is the one SPARK_HOME names there, and the sample's
# executor settings fit a cluster where they would never be granted on the local one.
CLUSTER_FORM = [
    (SPARK_HOME_LINE, ""),
    ("--master 'local-cluster[2,1,1024]' --conf spark.ui.enabled=false",
     "--master yarn --deploy-mode client"),
    ("--conf spark.executor.memory=512m --conf spark.executor.cores=1 --driver-memory 512m",
     "--driver-memory 4g"),
]
ONE_MACHINE_SECONDS = 120  # the README promises well under a minute
PACKED_SECONDS = 300  # builds the wheel too

in_lane = pytest.mark.skipif("PROC_CONF_SPARK_VENV" not in os.environ,
                             reason="runs Spark jobs: make test-spark")


def fenced(text):
    """(info string, text) of each fenced block in text, in order."""
    blocks, info, lines = [], None, []
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            if info is None:
                info, lines = line[3:].strip(), []
            else:
                blocks.append((info, "".join(lines)))
                info = None
        elif info is not None:
            lines.append(line)
    return blocks


def deployment_subsections():
    """{subsection heading: its text} of the deployment section, in order."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text[text.index(SECTION):]
    section = section[:section.index("\n## ", 1)]
    return dict(part.partition("\n")[::2] for part in section.split("\n### ")[1:])


def deployment_blocks():
    """{subsection heading: [the text of each ```sh block under it]} of the deployment section."""
    return {heading: [block for info, block in fenced(body) if info == "sh"]
            for heading, body in deployment_subsections().items()}


def cluster_form(block):
    for one_machine, cluster in CLUSTER_FORM:
        assert block.count(one_machine) == 1, one_machine
        block = block.replace(one_machine, cluster)
    return block


def one_machine_form(block):
    """A cluster block as it runs on the local cluster: the one-machine block's lines back."""
    for one_machine, cluster in CLUSTER_FORM:
        if cluster:
            assert block.count(cluster) == 1, cluster
            block = block.replace(cluster, one_machine)
    return SPARK_HOME_LINE + block


def for_interpreter(text):
    """The README's blocks name CPython 3.9; another lane writes its own version, as the README
    says to."""
    major, minor = sys.version_info[:2]
    if (major, minor) == (3, 9):
        return text
    return (text.replace(".venv-spark", f".venv-{major}.{minor}-spark")
            .replace("python3.9", f"python{major}.{minor}").replace("cp39", f"cp{major}{minor}"))


def test_deployment_section_has_the_tested_blocks():
    blocks = deployment_blocks()
    assert {heading: len(found) for heading, found in blocks.items() if found} == {
        ONE_MACHINE: 1, YARN: 1, PACKED: 1}
    assert list(blocks)[0] == ONE_MACHINE


def test_yarn_block_is_the_one_machine_block_in_cluster_form():
    blocks = deployment_blocks()
    assert cluster_form(blocks[ONE_MACHINE][0]) == blocks[YARN][0]


def test_packed_block_names_the_cluster_once_and_ships_no_tree():
    (packed,) = deployment_blocks()[PACKED]
    local = one_machine_form(packed)
    assert "local-cluster" in local and "yarn" not in local
    assert "PYTHONPATH" not in packed and "dist/" not in packed


@pytest.fixture(scope="module")
def sample():
    parser = configparser.ConfigParser()
    parser.read(SHIPPED_CONFIG, encoding="utf-8")
    return parser


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """The checkout's tracked files as they are now, the lane's archive in dist/ and its venv
    where the README expects `.venv-spark`; nothing built in place."""
    root = tmp_path_factory.mktemp("clone")
    tracked = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        source = REPO / name
        if source.is_file():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, root / name)
    archive = Path(os.environ["PROC_CONF_DIST"])
    (root / "dist").mkdir()
    shutil.copy2(archive, root / "dist" / archive.name)
    (root / for_interpreter(".venv-spark")).symlink_to(os.environ["PROC_CONF_SPARK_VENV"])
    return root


def run_block(block, cwd, seconds):
    """block run by sh -e in cwd, with the lane's settings of Spark left out; the whole process
    group is stopped when it runs over."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("SPARK_", "PYSPARK_", "PROC_CONF_")) and key != "PYTHONPATH"}
    process = subprocess.Popen(["sh", "-e", "-c", block], cwd=str(cwd), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        pytest.fail(f"ran over {seconds} s:\n{stdout[-3000:]}\n{stderr[-3000:]}")
    assert process.returncode == 0, f"{stdout[-3000:]}\n{stderr[-3000:]}"
    return stdout


def assert_step_output(stdout, sample, read_from):
    """The example's lines: a heading, one line per day of the window with the input path that
    the executor read, and where the executors read it."""
    start = date.fromisoformat(sample.get("raw_file", "q_log_start_time")[:10])
    end = date.fromisoformat(sample.get("raw_file", "q_log_end_time")[:10])
    days = [start + timedelta(days=offset) for offset in range((end - start).days + 1)]
    heading = f"{sample.get('spark', 'app_name')}: {len(days)} days of query logs"
    lines = stdout.splitlines()
    assert heading in lines, stdout
    after = lines[lines.index(heading) + 1:]
    inputs = sample.get("raw_file", "hdfs_input_path")
    assert after[:len(days)] == [f"{day} {inputs}/dt={day}" for day in days]
    assert after[len(days)] == f"read on the executors from {read_from}"


def assert_sources_reported(stdout, sample):
    """spark-submit's flags won over the sample; the rest came from the sample. (spark-submit
    passes the driver's stderr on to its own stdout.)"""
    lines = stdout.splitlines()
    for line in [
        "spark.master = local-cluster[2,1,1024] (from spark-submit; the configuration says yarn)",
        "spark.executor.memory = 512m (from spark-submit; the configuration says "
        f"{sample.get('spark', 'spark_executor_memory')})",
        f"spark.app.name = {sample.get('spark', 'app_name')} (from the configuration)",
        f"spark.network.timeout = {sample.get('spark', 'session_timeout')}s "
        "(from the configuration)",
    ]:
        assert line in lines, stdout


def readme_output_lines(heading):
    """The lines that the README shows in the plain ``` blocks of a subsection."""
    shown = [block for info, block in fenced(deployment_subsections()[heading]) if not info]
    return [line for block in shown for line in block.splitlines() if line != "..."]


@in_lane
def test_one_machine_block_runs_as_written(clone, sample):
    (block,) = deployment_blocks()[ONE_MACHINE]
    stdout = run_block(for_interpreter(block), clone, ONE_MACHINE_SECONDS)
    assert_step_output(stdout, sample, "app/config/varnelo_config.cfg")
    assert_sources_reported(stdout, sample)
    shown = readme_output_lines(ONE_MACHINE)
    assert shown and set(shown) <= set(stdout.splitlines()), shown


@in_lane
def test_packed_environment_block_runs_on_the_local_cluster(clone, sample):
    (block,) = deployment_blocks()[PACKED]
    stdout = run_block(for_interpreter(one_machine_form(block)), clone, PACKED_SECONDS)
    site = "environment/lib/python%d.%d/site-packages" % sys.version_info[:2]
    assert_step_output(stdout, sample, f"{site}/config/varnelo_config.cfg")
    assert_sources_reported(stdout, sample)
