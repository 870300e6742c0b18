"""The reads of one row of the per-row workloads (bench/rows.py, bench/spark_udf.py): four
readers as a transform calls them for each row, the same in both so that their figures answer
the same question."""

READS = """\
ratio = get_filter_ratio()
batch_size = get_batch_size()
epochs = get_epoch()
path = get_result_path(DataType.MV)
"""
