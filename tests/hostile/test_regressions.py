"""Programs the hostile search shrank, one row per kind of difference it found: each must give
under the build under test what it gives under the plain build."""
import os
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import EXTENSION, PLAIN, REPO, EXT_SUFFIX, build_kind

sys.path.insert(0, str(Path(__file__).resolve().parent))
import runner  # noqa: E402

PLAIN_EXTENSION = Path(os.environ.get("HOSTILE_PLAIN") or REPO / "build" / (
    "%d.%d-plain" % sys.version_info[:2]) / "ext" / ("proc_conf" + EXT_SUFFIX))
FIRST_CODE = "CP.RawConfigParser.get.__code__"
ALL_WATCHERS = ["Dict", "Type", "Function"]

ROWS = [
    # a keyword-only default of get removed in place after warm-up
    ("kwdefaults_removed", (3, 9), ["get_query_log_timestamp"], [
        ["kwdefaults", {"edit": "del CP.RawConfigParser.get.__kwdefaults__['fallback']"}]]),
    # get's stock code swapped for an equal copy; the old one's weakref callback rebinds g_cfg
    ("stock_code_freed", (3, 9), ["get_database"], [
        ["weakref", {"target": FIRST_CODE, "effect": "other"}],
        ["swap_code", {"code": FIRST_CODE + ".replace()"}]]),
    # the same, with callbacks that collect and free the parser for an equal copy
    ("collection_during_recognition", (3, 9), ["get_query_log_timestamp"], [
        ["weakref", {"target": FIRST_CODE, "effect": "collect"}],
        ["weakref", {"target": FIRST_CODE, "effect": "same"}],
        ["swap_code", {"code": FIRST_CODE + ".replace()"}]]),
    # the same under a finaliser on cyclic garbage with a threshold of 1, the copy made by
    # replace(co_name=...), and the callback rebinding g_cfg to an equal copy
    ("collection_during_recognition_under_a_finaliser", (3, 9), ["get_query_log_timestamp"], [
        ["weakref", {"target": FIRST_CODE, "effect": "same"}], ["gc_finaliser", {"effect": "collect"}],
        ["swap_code", {"code": FIRST_CODE + ".replace(co_name='get')"}]]),
    # get's stock code swapped for a changed one; the old one's weakref callback, which the swap
    # itself sets off, unbinds g_cfg
    ("stock_code_freed_at_the_swap", (3, 9), ["get_query_log_timestamp"], [
        ["weakref", {"target": FIRST_CODE, "effect": "unbind"}],
        ["swap_code", {"code": "changed_code()"}]]),
    # a class key colliding with a looked-up name, whose __eq__ changes a value
    ("type_lookup_runs_code", (3, 9), ["get_epoch"], [
        ["class_collider", {"name": "_interpolation", "effect": "value"}]]),
    # the same key's __eq__ collects, and a collector callback frees the parser for a copy
    ("parser_freed_inside_a_type_lookup", (3, 9), ["get_query_log_timestamp"], [
        ["gc_callback", {"effect": "same"}], ["class_collider", {"name": "get", "effect": "collect"}]]),
    # the module's watchers cleared by someone else, then a value changed
    ("watchers_cleared", (3, 12), ["get_epoch"], [
        ["clear_watchers", {"kinds": ALL_WATCHERS}],
        ["dicts", {"edit": "M.g_cfg._sections['train']['epoch'] = '21'"}]]),
    # the same, while a finaliser frees the parser at each collection for an equal copy
    ("watchers_cleared_parser_freed", (3, 12),
     ["get_learning_rate", "get_result_path", "get_query_log_timestamp"], [
        ["clear_watchers", {"kinds": ALL_WATCHERS}], ["gc_renewing", {"effect": "same"}]]),
    # another extension's watcher reads while a section changes: told before the change lands
    ("read_inside_a_foreign_watcher", (3, 12), ["get_epoch"], [
        ["foreign_watcher", {"dicts": "M.g_cfg._sections['train']", "effect": "read"}],
        ["dicts", {"edit": "M.g_cfg._sections['train']['epoch'] = '21'"}]]),
    # a class key colliding with optionxform near the recursion limit: what the lookup finds must
    # not hang on which lookup, the specialising instruction's or its own, meets the hook first
    ("specialisation_history", (3, 11),
     ["get_database", "get_learning_rate", "get_result_path", "get_query_log_timestamp"], [
        ["recursion", {"room": 6}], ["class_collider", {"name": "optionxform", "effect": "nothing"}],
        ["edit_class", {}]]),
    # a tool's callbacks return DISABLE; it stops and starts again without restart_events()
    ("monitoring_restarted", (3, 12), ["get_query_log_timestamp"], [
        ["monitoring", {"events": "PY_START", "local": False}],
        ["monitoring_stop", {"restart": False}], ["monitoring_start", {}]]),
]


@pytest.fixture(scope="module")
def builds():
    if PLAIN:
        pytest.skip("the plain build is the reference itself")
    if not PLAIN_EXTENSION.is_file() or build_kind(PLAIN_EXTENSION) != "plain":
        reason = "no plain build at %s (`make build PLAIN=1`)" % PLAIN_EXTENSION
        if os.environ.get("HOSTILE_REQUIRED"):
            pytest.fail(reason)
        pytest.skip(reason)
    with tempfile.TemporaryDirectory(prefix="hostile-") as directory:
        yield runner.Builds(str(EXTENSION), str(PLAIN_EXTENSION), directory)


@pytest.mark.parametrize("since, readers, steps", [row[1:] for row in ROWS],
                         ids=[row[0] for row in ROWS])
def test_shrunk_program_answers_as_the_plain_build(builds, since, readers, steps):
    if sys.version_info < since:
        pytest.skip("needs Python %d.%d" % since)
    program = {"setup": "stock", "readers": readers, "steps": steps}
    found = builds.compare(program)
    assert found is None, found
