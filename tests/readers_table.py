"""What the tests expect of every exported function, in definition order, with what it gives on
the shipped sample: the one table of the suite. A new setting is a row here beside its row in
readers.cpp; test_readers_table.py holds the two tables together."""
import collections
import configparser

COMPONENT_TEXT = "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0"

# kind: text, number, integer (one setting), selector, window or other. choices: for a selector,
# (argument as Python source, section, key, shipped value) in the order it tries them; keys: the
# keys a scalar or a window reads, in order; shipped: the value on the sample (None for
# init_config, whose parser has no fixed value).
Expected = collections.namedtuple(
    "Expected", "name kind section keys returns parameter locals choices shipped")


def text(name, section, key, shipped):
    return Expected(name, "text", section, (key,), str, None, (), (), shipped)


def number(name, section, key, shipped):
    return Expected(name, "number", section, (key,), float, None, (), (), shipped)


def integer(name, section, key, shipped, local=None):
    locals_ = (local,) if local else ()
    return Expected(name, "integer", section, (key,), int, None, locals_, (), shipped)


def selector(name, parameter, choices, locals_=()):
    return Expected(name, "selector", None, (), str, parameter, locals_, tuple(choices), None)


def window(name, section, start, end, shipped):
    return Expected(name, "window", section, (start, end), tuple, None, (), (), shipped)


def other(name, returns, shipped, locals_=()):
    return Expected(name, "other", None, (), returns, None, locals_, (), shipped)


EXPECTED = [
    other("init_config", configparser.ConfigParser, None,
          ("cur_dir_path", "config", "config_path")),
    selector("get_result_path", "data_type", [
        ("DataType.Q", "csv", "query_csv", "/data/pipeline/csv/query.csv"),
        ("DataType.MV", "csv", "mv_csv", "/data/pipeline/csv/mv.csv"),
        ("DataType.Q_MV", "csv", "q_mv_csv", "/data/pipeline/csv/q_mv.csv"),
    ], ("item_name",)),
    text("get_q_mv_mapping_path", "csv", "q_mv_mapping_csv", "/data/pipeline/csv/q_mv_mapping.csv"),
    text("get_mv_output_path", "csv", "mv_output_path", "/data/pipeline/csv/mv_output"),
    text("get_model_path", "modle_pre", "wd_modle", "/data/pipeline/models/wd_model.pt"),
    number("get_train_rate", "train", "train_rate", 0.8),
    integer("get_batch_size", "train", "batch_size", 64),
    integer("get_epoch", "train", "epoch", 20),
    number("get_learning_rate", "train", "learning_rate", 0.0005),
    number("get_weight_decay", "train", "weight_decay", 0.0001),
    selector("get_model_save_path", "replace_query", [
        ("True", "train", "model_save_path_q_mv", "/data/pipeline/models/q_mv_model.pt"),
        ("False", "train", "model_save_path_q", "/data/pipeline/models/q_model.pt"),
    ]),
    text("get_training_data_path", "train", "training_data_output_path",
         "/data/pipeline/training_data"),
    integer("get_keyword_embedding_size", "train", "keyword_embedding_size", 128),
    integer("get_char_embedding_size", "train", "char_embedding_size", 64),
    integer("get_node_auxiliary_size", "train", "node_auxiliary_size", 16),
    integer("get_first_hidden_size", "train", "first_hidden_size", 256),
    integer("get_second_hidden_size", "train", "second_hidden_size", 128),
    number("get_drop_rate", "train", "drop_rate", 0.3),
    text("get_spark_master", "spark", "spark_master", "yarn"),
    text("get_app_name", "spark", "app_name", "mv_pipeline"),
    text("get_spark_num_executors", "spark", "spark_num_executors", "8"),
    text("get_spark_executor_memory", "spark", "spark_executor_memory", "8g"),
    text("get_driver_memory", "spark", "spark_driver_memory", "4g"),
    text("get_executor_cores", "spark", "executor_cores", "4"),
    integer("get_session_timeout", "spark", "session_timeout", 3600),
    integer("get_mv_cnt_limit", "mv_limit", "cnt_limit", 50),
    integer("get_batch_size_rl", "rl", "batch_size_rl", 32),
    number("get_learning_rate_rl", "rl", "learning_rate_rl", 0.001),
    number("get_epsilon", "rl", "epsilon", 0.9),
    number("get_gamma", "rl", "gamma", 0.95),
    integer("get_target_replace_ier", "rl", "target_replace_iter", 100),
    integer("get_memory_capacity", "rl", "memory_capacity", 2000),
    number("get_drop_rate_rl", "rl", "drop_rate_rl", 0.2),
    text("get_recommend_mv_csv", "csv", "recommend_mv_csv", "/data/pipeline/csv/recommend_mv.csv"),
    integer("get_ref_threshold", "mv_limit", "refer_threshold", 3, local="ref_cnt"),
    text("get_database", "raw_file", "database", "sales_dw"),
    text("get_logparser_path", "raw_file", "logparser_jar_path",
         "/opt/pipeline/jars/logparser-1.4.2.jar"),
    text("get_cache_plugin_path", "raw_file", "cache_plugin_jar_path",
         "/opt/pipeline/jars/cache-plugin-2.1.0.jar"),
    text("get_hdfs_inputpath", "raw_file", "hdfs_input_path",
         "hdfs://namenode:8020/warehouse/query_logs"),
    text("get_hdfs_outputpath", "raw_file", "hdfs_output_path",
         "hdfs://namenode:8020/warehouse/parsed_logs"),
    text("get_sqls_path", "raw_file", "sqls_path", "/data/pipeline/sqls"),
    window("get_query_log_timestamp", "raw_file", "q_log_start_time", "q_log_end_time",
           ("2026-11-01 00:00:00", "2026-11-30 23:59:59")),
    window("get_query_mv_log_timestamp", "raw_file", "q_mv_log_start_time", "q_mv_log_end_time",
           ("2026-12-01 00:00:00", "2026-12-15 23:59:59")),
    number("get_query_ratio", "mv_selection", "query_ratio", 0.6),
    number("get_space_ratio", "mv_selection", "space_ratio", 0.3),
    number("get_filter_ratio", "mv_selection", "filter_ratio", 0.1),
    text("get_schema_path", "schema", "schema_path",
         "/data/warehouse/schema/warehouse_schema.json"),
    other("get_varnelo_version", str, COMPONENT_TEXT),
]
BY_NAME = {expected.name: expected for expected in EXPECTED}

FUNCTION_NAMES = [expected.name for expected in EXPECTED]
# The functions that read at least one setting.
READER_NAMES = [expected.name for expected in EXPECTED if expected.kind != "other"]
SCALARS = [expected for expected in EXPECTED if expected.kind in ("text", "number", "integer")]
WINDOWS = [expected for expected in EXPECTED if expected.kind == "window"]
SELECTORS = [expected for expected in EXPECTED if expected.kind == "selector"]

# One reading: the call as the report writes it, its arguments as Python source, the section and
# keys it reads, and what it gives on the sample.
Reading = collections.namedtuple("Reading", "call name args section keys shipped")


def readings():
    """Every reading in definition order, a selector once per choice."""
    result = []
    for expected in EXPECTED:
        if expected.kind == "selector":
            result += [Reading(f"{expected.name}({argument})", expected.name, (argument,),
                               section, (key,), shipped)
                       for argument, section, key, shipped in expected.choices]
        elif expected.kind != "other":
            result.append(Reading(f"{expected.name}()", expected.name, (), expected.section,
                                  expected.keys, expected.shipped))
    return result


def arguments(module, sources):
    """The arguments of a reading, resolved against the module (DataType exists only there)."""
    return [eval(source, dict(vars(module))) for source in sources]
