"""make bench-spark's own logic without Spark: the UDFs agree on every row, the figures net out
the job it takes Spark's cost from, and the verdict is judged on the interpreters it names."""
import importlib.util
import math

import pytest
from conftest import REPO

spec = importlib.util.spec_from_file_location("spark_udf", REPO / "bench" / "spark_udf.py")
spark_udf = importlib.util.module_from_spec(spec)
spec.loader.exec_module(spark_udf)


@pytest.fixture(scope="module")
def peer():
    peer_spec = importlib.util.spec_from_file_location("peer", REPO / "bench" / "peer.py")
    module = importlib.util.module_from_spec(peer_spec)
    peer_spec.loader.exec_module(module)
    return module


def test_the_udfs_agree_on_every_row(proc_conf, peer):
    # The lines the job makes, format_string('%d,%.1f,%d', ...), and the sample's values.
    lines = ["%d,%.1f,%d" % (i, (i * 37) % 1000 / 10, i % 50) for i in range(500)]
    outputs = {name: [function(line) for line in lines] for name, function in [
        ("native", spark_udf.row_function(proc_conf)), ("peer", spark_udf.row_function(peer)),
        ("cached", spark_udf.row_function(proc_conf, cached=True))]}
    assert outputs["native"] == outputs["peer"] == outputs["cached"]
    kept = [out for out in outputs["native"] if out is not None]
    assert 0 < len(kept) < len(lines)
    path = proc_conf.get_result_path(proc_conf.DataType.MV)
    assert all(out.startswith(path + ",") for out in kept)
    assert spark_udf.empty_row(lines[7]) == lines[7]


def times(native, peer, cached, empty):
    return {"native": native, "peer": peer, "cached": cached, "empty": empty}


@pytest.mark.parametrize("per_round, expected", [
    # Work is each job less the empty one; reads less the cached one; job the whole jobs.
    ([times(3.0, 11.0, 2.5, 1.0)], {"work": 0.2, "reads": 0.0588, "job": 0.2727}),
    # The median of the ratios within a round, not the ratio of the minima.
    ([times(3.0, 11.0, 2.0, 1.0), times(2.0, 5.0, 1.5, 1.0), times(6.0, 21.0, 5.0, 1.0)],
     {"work": 0.25, "reads": 0.1111, "job": 0.2857}),
    # A peer no slower than the job it is netted against gives no figure.
    ([times(3.0, 11.0, 2.5, 1.0), times(1.0, 0.9, 0.95, 1.0)],
     {"work": math.nan, "reads": math.nan, "job": 0.6919}),
])
def test_figures_net_out_the_base_job(per_round, expected):
    found = spark_udf.figures_of(per_round)
    assert found.keys() == expected.keys()
    for name, value in expected.items():
        if math.isnan(value):
            assert math.isnan(found[name]), name
        else:
            assert found[name] == pytest.approx(value, abs=1e-4), name


@pytest.mark.parametrize("version, work, status", [
    ((3, 12), 0.2, "met"),
    ((3, 14), 0.25, "met"),
    ((3, 12), 0.26, "MISSED"),
    ((3, 14), math.nan, "MISSED"),
    ((3, 13), 0.9, "none"),
])
def test_verdict(version, work, status):
    found = spark_udf.verdicts({"work": work}, table=spark_udf.TARGETS, version=version)
    assert [verdict.status for verdict in found] == [status]


def test_each_variant_leads_one_round_in_turn():
    orders = [spark_udf.order_of(round_) for round_ in range(len(spark_udf.VARIANTS))]
    assert all(sorted(order) == sorted(spark_udf.VARIANTS) for order in orders)
    assert sorted(order[0] for order in orders) == sorted(spark_udf.VARIANTS)
