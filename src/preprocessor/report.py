"""The settings report: every reader of settings called once per choice, with what it returns."""
import collections

MODULE = "src.preprocessor.proc_conf"


class Member(collections.namedtuple("Member", "name")):
    """A DataType member as a reader's argument, resolved against the module when called."""

    def __repr__(self):
        return f"DataType.{self.name}"


# conversion: int or float for a reader that converts the text it reads, else None.
Reader = collections.namedtuple("Reader", "function args section keys conversion")
Outcome = collections.namedtuple("Outcome", "reader value error")


def _reader(function, section, *keys, args=(), conversion=None):
    return Reader(function, args, section, keys, conversion)


# The readers of settings in definition order; a selector once per choice. The rows are made by
# tools/readers.py from tools/readers_data.py: `python tools/readers.py --write`.
READERS = [
    _reader("get_result_path", "csv", "query_csv", args=(Member("Q"),)),
    _reader("get_result_path", "csv", "mv_csv", args=(Member("MV"),)),
    _reader("get_result_path", "csv", "q_mv_csv", args=(Member("Q_MV"),)),
    _reader("get_q_mv_mapping_path", "csv", "q_mv_mapping_csv"),
    _reader("get_mv_output_path", "csv", "mv_output_path"),
    _reader("get_model_path", "modle_pre", "wd_modle"),
    _reader("get_train_rate", "train", "train_rate", conversion=float),
    _reader("get_batch_size", "train", "batch_size", conversion=int),
    _reader("get_epoch", "train", "epoch", conversion=int),
    _reader("get_learning_rate", "train", "learning_rate", conversion=float),
    _reader("get_weight_decay", "train", "weight_decay", conversion=float),
    _reader("get_model_save_path", "train", "model_save_path_q_mv", args=(True,)),
    _reader("get_model_save_path", "train", "model_save_path_q", args=(False,)),
    _reader("get_training_data_path", "train", "training_data_output_path"),
    _reader("get_keyword_embedding_size", "train", "keyword_embedding_size", conversion=int),
    _reader("get_char_embedding_size", "train", "char_embedding_size", conversion=int),
    _reader("get_node_auxiliary_size", "train", "node_auxiliary_size", conversion=int),
    _reader("get_first_hidden_size", "train", "first_hidden_size", conversion=int),
    _reader("get_second_hidden_size", "train", "second_hidden_size", conversion=int),
    _reader("get_drop_rate", "train", "drop_rate", conversion=float),
    _reader("get_spark_master", "spark", "spark_master"),
    _reader("get_app_name", "spark", "app_name"),
    _reader("get_spark_num_executors", "spark", "spark_num_executors"),
    _reader("get_spark_executor_memory", "spark", "spark_executor_memory"),
    _reader("get_driver_memory", "spark", "spark_driver_memory"),
    _reader("get_executor_cores", "spark", "executor_cores"),
    _reader("get_session_timeout", "spark", "session_timeout", conversion=int),
    _reader("get_mv_cnt_limit", "mv_limit", "cnt_limit", conversion=int),
    _reader("get_batch_size_rl", "rl", "batch_size_rl", conversion=int),
    _reader("get_learning_rate_rl", "rl", "learning_rate_rl", conversion=float),
    _reader("get_epsilon", "rl", "epsilon", conversion=float),
    _reader("get_gamma", "rl", "gamma", conversion=float),
    _reader("get_target_replace_ier", "rl", "target_replace_iter", conversion=int),
    _reader("get_memory_capacity", "rl", "memory_capacity", conversion=int),
    _reader("get_drop_rate_rl", "rl", "drop_rate_rl", conversion=float),
    _reader("get_recommend_mv_csv", "csv", "recommend_mv_csv"),
    _reader("get_ref_threshold", "mv_limit", "refer_threshold", conversion=int),
    _reader("get_database", "raw_file", "database"),
    _reader("get_logparser_path", "raw_file", "logparser_jar_path"),
    _reader("get_cache_plugin_path", "raw_file", "cache_plugin_jar_path"),
    _reader("get_hdfs_inputpath", "raw_file", "hdfs_input_path"),
    _reader("get_hdfs_outputpath", "raw_file", "hdfs_output_path"),
    _reader("get_sqls_path", "raw_file", "sqls_path"),
    _reader("get_query_log_timestamp", "raw_file", "q_log_start_time", "q_log_end_time"),
    _reader("get_query_mv_log_timestamp", "raw_file", "q_mv_log_start_time", "q_mv_log_end_time"),
    _reader("get_query_ratio", "mv_selection", "query_ratio", conversion=float),
    _reader("get_space_ratio", "mv_selection", "space_ratio", conversion=float),
    _reader("get_filter_ratio", "mv_selection", "filter_ratio", conversion=float),
    _reader("get_schema_path", "schema", "schema_path"),
]


def call_text(reader):
    return f"{reader.function}({', '.join(map(repr, reader.args))})"


def _argument(module, arg):
    return getattr(module.DataType, arg.name) if isinstance(arg, Member) else arg


def read_all(module):
    """Calls every reader; a reader that raises gives its exception in place of a value."""
    outcomes = []
    for reader in READERS:
        function = getattr(module, reader.function)
        try:
            value = function(*(_argument(module, arg) for arg in reader.args))
        except Exception as error:  # each reader's failure is reported in its own row
            outcomes.append(Outcome(reader, None, error))
        else:
            outcomes.append(Outcome(reader, value, None))
    return outcomes


def error_type(error):
    cls = type(error)
    return cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"


def describe(error):
    return f"{error_type(error)}: {error}"


def _cell(outcome):
    if outcome.error is None:
        return repr(outcome.value)
    return describe(outcome.error).replace("\n", "\\n")


def render_table(rows):
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1]
        for row in rows
    )


def print_report(module):
    """Prints the table and the component text; returns the exit status."""
    outcomes = read_all(module)
    rows = [("call", "section", "key", "value")] + [
        (call_text(o.reader), o.reader.section, ", ".join(o.reader.keys), _cell(o))
        for o in outcomes
    ]
    print(render_table(rows))
    print(module.get_varnelo_version())
    return 1 if any(o.error is not None for o in outcomes) else 0
