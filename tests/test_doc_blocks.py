"""The sh blocks of README.md and docs/*.md as a user pastes them: in copies of the checkout laid
out as fresh clones, each block alone in a copy of its own, then every block in order in one
shell of one copy, by `sh -e`.

Blocks that run spark-submit belong to the Spark lane (`make test-spark`, which names its venv in
PROC_CONF_SPARK_VENV); the others to the docs lane (`make test-docs`); the Spark lane pastes the
others too when it runs every block in order. Each lane names its build venv in PROC_CONF_VENV,
and the copies link it (and the Spark venv) in where the Makefile expects them, so that a block's
`make` builds but installs nothing. A block written for a cluster runs in its one-machine form,
the local cluster's lines in place of the cluster's. What needs no run is checked on the text
everywhere: that a cluster block differs from a one-machine block in those lines only, and that a
block changes directory or environment only in a subshell, so that the next block still works,
and that it names its interpreter in one place, which a lane on another interpreter rewrites as
its user would.
"""
import collections
import configparser
import os
import re
import signal
import subprocess
import sys
from datetime import date, timedelta

import pytest

from conftest import REPO, SHIPPED_CONFIG

DOCUMENTS = ["README.md", *sorted(f"docs/{path.name}" for path in (REPO / "docs").glob("*.md"))]
SPARK_HOME_LINE = 'export SPARK_HOME="$(make -s spark-home PYTHON=$PYTHON)" SPARK_LOCAL_IP=127.0.0.1\n'
# The one line of a block that names its interpreter; a user of another writes it there.
NAMED = "python3.9"
INTERPRETER_LINE = f"PYTHON={NAMED}\n"
# What would name 3.9 elsewhere in a block: its tags, its paths, the venvs make gives 3.9 alone.
ONLY_39 = re.compile(r"3\.9|cp39|cpython-39|\.venv(?![-\w])|\.venv-spark")
# (one machine, cluster): the cluster's Spark is the one SPARK_HOME names there, and the sample's
# executor settings fit a cluster where they would never be granted on the local one.
CLUSTER_LINES = [
    ("--master 'local-cluster[2,1,1024]' --conf spark.ui.enabled=false",
     "--master yarn --deploy-mode client"),
    ("--conf spark.executor.memory=512m --conf spark.executor.cores=1 --driver-memory 512m",
     "--driver-memory 4g"),
]
BLOCK_SECONDS = 300  # a packed environment builds the wheel too
IN_ORDER_SECONDS = 900

in_spark_lane = pytest.mark.skipif("PROC_CONF_SPARK_VENV" not in os.environ,
                                   reason="runs Spark jobs: make test-spark")
in_docs_lane = pytest.mark.skipif("PROC_CONF_DOCS_LANE" not in os.environ,
                                  reason="builds in fresh clones: make test-docs")

# text: the block; shown: the lines of a plain ``` block right after it, which its output holds.
Block = collections.namedtuple("Block", "name text shown")


def fenced(text):
    """(info string, text, whether only blank lines precede it since the block before) of each
    fenced block in text, in order; headings are yielded as ("#", heading, False)."""
    blocks, info, lines, adjacent = [], None, [], False
    for line in text.splitlines(keepends=True):
        if info is not None:
            if line.startswith("```"):
                blocks.append((info, "".join(lines), adjacent))
                info, adjacent = None, True
            else:
                lines.append(line)
        elif line.startswith("```"):
            info, lines = line[3:].strip(), []
        elif line.startswith("#"):
            blocks.append(("#", line.strip("# \n"), False))
            adjacent = False
        elif line.strip():
            adjacent = False
    return blocks


def document_blocks():
    """Every sh block of the documents, in order, with the output shown after it."""
    found = []
    for document in DOCUMENTS:
        heading, parts = None, fenced((REPO / document).read_text(encoding="utf-8"))
        for number, (info, text, _) in enumerate(parts):
            if info == "#":
                heading = text
            elif info == "sh":
                after = parts[number + 1] if number + 1 < len(parts) else ("#", "", False)
                shown = after[1].splitlines() if after[0] == "" and after[2] else []
                found.append(Block(f"{document}: {heading}", text,
                                   [line for line in shown if line != "..."]))
    return found


BLOCKS = document_blocks()


def is_spark(block):
    return "spark-submit" in block.text


def is_cluster(block):
    return is_spark(block) and "local-cluster" not in block.text


def one_machine_form(text):
    """A cluster block as it runs on the local cluster: the one-machine lines back, the local
    Spark made and named, in a subshell."""
    for one_machine, cluster in CLUSTER_LINES:
        assert text.count(cluster) == 1, cluster
        text = text.replace(cluster, one_machine)
    assert text.startswith(INTERPRETER_LINE), text
    text = text[len(INTERPRETER_LINE):]
    dist = "make dist PYTHON=$PYTHON\n(\n"
    if text.startswith(dist):
        return (INTERPRETER_LINE + "make dist spark-env PYTHON=$PYTHON\n(\n" + SPARK_HOME_LINE
                + text[len(dist):])
    return (INTERPRETER_LINE + "make spark-env PYTHON=$PYTHON\n(\n" + SPARK_HOME_LINE + text
            + ")\n")


def runnable(block):
    return one_machine_form(block.text) if is_cluster(block) else block.text


def for_interpreter(text):
    """The block as the lane's interpreter's user writes it: that interpreter in the one place a
    block names one."""
    return text.replace(NAMED, "python%d.%d" % sys.version_info[:2])


# ---- The text ---------------------------------------------------------------------------------

def test_the_documents_hold_the_blocks_the_lanes_run():
    names = [block.name for block in BLOCKS]
    assert "README.md: Install" in names and "README.md: Running on Spark" in names
    assert any(is_cluster(block) for block in BLOCKS)
    assert all(block.text.endswith("\n") and block.text.strip() for block in BLOCKS)


@pytest.mark.parametrize("block", [b for b in BLOCKS if is_cluster(b)], ids=lambda b: b.name)
def test_a_cluster_block_is_a_one_machine_block_in_cluster_form(block):
    local = [b.text for b in BLOCKS if is_spark(b) and not is_cluster(b)]
    assert one_machine_form(block.text) in local


def subshell_depth(text):
    """The depth of ( ... ) subshells at the start of each line of a block."""
    depth, depths = 0, []
    for line in text.splitlines():
        depths.append(depth)
        depth += line.strip() == "("
        depth -= line.strip() == ")"
    assert depth == 0, text
    return depths


def make_commands(text):
    """Each make of a block's text, a command substitution's too, with its arguments."""
    return re.findall(r"(?:^|\$\(|&&|;)\s*(make\b[^\n)]*)", text, flags=re.MULTILINE)


@pytest.mark.parametrize("block", BLOCKS, ids=lambda b: b.name)
def test_a_block_names_its_interpreter_once_and_gives_it_to_every_make(block):
    text = block.text
    assert text.count(NAMED) == 1, block.name
    assert text.startswith(INTERPRETER_LINE) or text.count("\n") == 1, block.name
    assert not ONLY_39.search(text.replace(NAMED, "")), block.name
    for command in make_commands(text):
        assert re.search(r"\bPYTHON=(\$PYTHON|python3\.9)\b", command), (block.name, command)


@pytest.mark.parametrize("block", BLOCKS, ids=lambda b: b.name)
def test_a_block_changes_directory_and_environment_only_in_a_subshell(block):
    for line, depth in zip(block.text.splitlines(), subshell_depth(block.text)):
        if re.search(r"(^|&&|;)\s*(cd|export|source|\.)\s", line) or line.startswith("set "):
            assert depth, f"{block.name}: {line}"


# ---- The runs ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def sample():
    parser = configparser.ConfigParser()
    parser.read(SHIPPED_CONFIG, encoding="utf-8")
    return parser


@pytest.fixture
def clone(tmp_path):
    """The checkout's tracked files as they are now, committed in a repository of their own as a
    clone has them, with the lane's venvs where the Makefile expects them; nothing built."""
    root = tmp_path / "clone"
    tracked = subprocess.run(["git", "-C", str(REPO), "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    root.mkdir()
    names = [name for name in tracked if name and (REPO / name).is_file()]
    # cp -p keeps the times, so that the linked venvs are newer than their requirements.
    subprocess.run(["cp", "-p", "--parents", "-t", str(root), *names], cwd=str(REPO), check=True)
    git = ["git", "-c", "user.name=lane", "-c", "user.email=lane@localhost", "-C", str(root)]
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "clone"]):
        subprocess.run(git + command, check=True)
    version = "%d.%d" % sys.version_info[:2]
    venv = ".venv" if version == "3.9" else f".venv-{version}"
    (root / venv).symlink_to(os.environ["PROC_CONF_VENV"])
    if "PROC_CONF_SPARK_VENV" in os.environ:
        (root / f"{venv}-spark").symlink_to(os.environ["PROC_CONF_SPARK_VENV"])
    return root


def run_blocks(text, cwd, seconds):
    """text run by sh -e in cwd, outside any lane's settings and the calling make; the whole
    process group is stopped when it runs over. Returns stdout and stderr together."""
    dropped = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH", "PYTHON", "VIRTUAL_ENV")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("SPARK_", "PYSPARK_", "PROC_CONF_")) and key not in dropped}
    process = subprocess.Popen(["sh", "-e", "-c", text], cwd=str(cwd), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        pytest.fail(f"ran over {seconds} s:\n{output[-5000:]}")
    assert process.returncode == 0, output[-5000:]
    return output


def assert_step_output(output, sample, read_from):
    """The example's lines: a heading, one line per day of the window with the input path that
    the executor read, and where the executors read it."""
    start = date.fromisoformat(sample.get("raw_file", "q_log_start_time")[:10])
    end = date.fromisoformat(sample.get("raw_file", "q_log_end_time")[:10])
    days = [start + timedelta(days=offset) for offset in range((end - start).days + 1)]
    heading = f"{sample.get('spark', 'app_name')}: {len(days)} days of query logs"
    lines = output.splitlines()
    assert heading in lines, output
    after = lines[lines.index(heading) + 1:]
    inputs = sample.get("raw_file", "hdfs_input_path")
    assert after[:len(days)] == [f"{day} {inputs}/dt={day}" for day in days]
    assert after[len(days)] == f"read on the executors from {read_from}"


def assert_sources_reported(output, sample):
    """spark-submit's flags won over the sample, the rest came from the sample, the count of
    executors says it does not apply, and the driver read what it shipped."""
    lines = output.splitlines()
    master = "local-cluster[2,1,1024]"
    for line in [
        f"spark.master = {master} (from spark-submit; the configuration says yarn)",
        "spark.executor.memory = 512m (from spark-submit; the configuration says "
        f"{sample.get('spark', 'spark_executor_memory')})",
        f"spark.app.name = {sample.get('spark', 'app_name')} (from the configuration)",
        f"spark.executor.instances = {sample.get('spark', 'spark_num_executors')} (from the "
        f"configuration; does not apply to master {master}: YARN and Kubernetes only)",
        f"spark.network.timeout = {sample.get('spark', 'session_timeout')}s "
        "(from the configuration)",
    ]:
        assert line in lines, output
    assert "warning: the driver reads" not in output


# One line of Spark's own log on stderr. The driver's stdout reaches the same pipe through a
# thread of spark-submit's that copies it in pieces, so a log line written meanwhile, such as the
# one of the session stopping, can land inside a line of the example's.
SPARK_LOG_LINE = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d (?:TRACE|DEBUG|INFO|WARN|ERROR) [^\n]*\n")


def assert_ran(block, output, sample):
    printed = SPARK_LOG_LINE.sub("", output)
    assert set(block.shown) <= set(printed.splitlines()), (block.name, block.shown, output[-5000:])
    if is_spark(block):
        site = "environment/lib/python%d.%d/site-packages" % sys.version_info[:2]
        read_from = site if "#environment" in block.text else "app"
        assert_step_output(printed, sample, f"{read_from}/config/varnelo_config.cfg")
        assert_sources_reported(printed, sample)


def distinct(blocks):
    """Each block once by what runs: a cluster block in its one-machine form is a local one."""
    return list({runnable(block): block for block in blocks}.values())


SPARK_BLOCKS = distinct(b for b in BLOCKS if is_spark(b))
DOCS_BLOCKS = [b for b in BLOCKS if not is_spark(b)]


def assert_in_order(blocks, clone, sample):
    """Every block pasted into one shell, one after the other."""
    marks = [f"---- block {number} ----" for number in range(len(blocks))]
    text = "".join(f"echo '{mark}'\n{for_interpreter(runnable(block))}"
                   for mark, block in zip(marks, blocks))
    output = run_blocks(text, clone, IN_ORDER_SECONDS)
    pieces = re.split(r"^---- block \d+ ----$", output, flags=re.MULTILINE)[1:]
    assert len(pieces) == len(blocks), output[-5000:]
    for block, piece in zip(blocks, pieces):
        assert_ran(block, piece, sample)


@in_docs_lane
@pytest.mark.parametrize("block", DOCS_BLOCKS, ids=lambda b: b.name)
def test_a_block_alone_in_a_fresh_clone(block, clone, sample):
    assert_ran(block, run_blocks(for_interpreter(block.text), clone, BLOCK_SECONDS), sample)


@in_docs_lane
def test_the_blocks_in_order_in_one_shell(clone, sample):
    assert_in_order(DOCS_BLOCKS, clone, sample)


@in_spark_lane
@pytest.mark.parametrize("block", SPARK_BLOCKS, ids=lambda b: b.name)
def test_a_spark_block_alone_in_a_fresh_clone(block, clone, sample):
    assert_ran(block, run_blocks(for_interpreter(runnable(block)), clone, BLOCK_SECONDS), sample)


@in_spark_lane
def test_every_block_in_order_in_one_shell(clone, sample):
    assert_in_order(BLOCKS, clone, sample)
