"""Every exported function of the settings module, one record each, in binding order: the one
place a reader is described. `python tools/readers.py --write` makes from it the rows of
reader_table (src/preprocessor/reader_rows.inc) and their number, the stub, the table of
docs/readers.md, the report's rows and the benchmark peer's scalar readers; the suite reads it
too.

A record is a dict. Every one has a name and a kind:
    text, number, integer  section, key; a unit for docs/readers.md; an integer may name one local
                           of its code object (local)
    window                 section, start, end (the two keys, read in that order); a unit
    selector               body (the C++ function), parameter and its stub type, default (a
                           Default:: of readers.cpp), locals, returns, choices (argument as Python
                           source, section, key, in the order the body tries them), otherwise (the
                           setting read when no choice matches, if any), rule (for the stub)
    other                  body, locals, returns, note (for docs/readers.md), summary (the stub's
                           docstring)

Plain Python rather than TOML: the tools and the suite run on 3.9, which reads no TOML.
"""

# The unit or form that a key's meaning to the pipeline implies, for docs/readers.md; the module
# itself hands out the text or number as written.
FRACTION = "fraction, 0 to 1"
TIMESTAMP = "timestamp `YYYY-MM-DD HH:MM:SS`"
SPARK_SIZE = "Spark size: a number and `k`, `m`, `g` or `t` (`8g`)"

INIT_CONFIG_SUMMARY = (
    "A new configparser.ConfigParser read (as UTF-8) from config/varnelo_config.cfg two directory "
    "levels above the module file, as the file is now; a missing file gives an empty parser. Bind "
    "it to g_cfg to make every reader use it.\n\n"
    "Raises:\n"
    "    configparser.Error: the parser cannot read the file (for instance\n"
    "        DuplicateSectionError, MissingSectionHeaderError, ParsingError).\n"
    "    UnicodeDecodeError: the file is no UTF-8.")

READERS = [
    dict(kind="other", name="init_config", body="init_config",
         locals=("cur_dir_path", "config", "config_path"), returns="configparser.ConfigParser",
         note="a new parser read from the file", summary=INIT_CONFIG_SUMMARY),
    dict(kind="selector", name="get_result_path", body="result_path", parameter="data_type",
         parameter_type="DataType", default="data_type_q", locals=("item_name",), returns="str",
         choices=(("DataType.Q", "csv", "query_csv"), ("DataType.MV", "csv", "mv_csv"),
                  ("DataType.Q_MV", "csv", "q_mv_csv")),
         otherwise=("csv", ""),
         rule=("data_type is compared (==) with the members of the current DataType in this "
               "order; a value equal to none of them asks for the empty key, which raises "
               "NoOptionError.")),
    dict(kind="text", name="get_q_mv_mapping_path", section="csv", key="q_mv_mapping_csv"),
    dict(kind="text", name="get_mv_output_path", section="csv", key="mv_output_path"),
    dict(kind="text", name="get_model_path", section="modle_pre", key="wd_modle"),
    dict(kind="number", name="get_train_rate", section="train", key="train_rate", unit=FRACTION),
    dict(kind="integer", name="get_batch_size", section="train", key="batch_size"),
    dict(kind="integer", name="get_epoch", section="train", key="epoch"),
    dict(kind="number", name="get_learning_rate", section="train", key="learning_rate"),
    dict(kind="number", name="get_weight_decay", section="train", key="weight_decay"),
    dict(kind="selector", name="get_model_save_path", body="model_save_path",
         parameter="replace_query", parameter_type="bool", default="true_constant", locals=(),
         returns="str",
         choices=(("True", "train", "model_save_path_q_mv"),
                  ("False", "train", "model_save_path_q")),
         rule="The choice follows the truth of replace_query, as `if` would test it."),
    dict(kind="text", name="get_training_data_path", section="train",
         key="training_data_output_path"),
    dict(kind="integer", name="get_keyword_embedding_size", section="train",
         key="keyword_embedding_size"),
    dict(kind="integer", name="get_char_embedding_size", section="train",
         key="char_embedding_size"),
    dict(kind="integer", name="get_node_auxiliary_size", section="train",
         key="node_auxiliary_size"),
    dict(kind="integer", name="get_first_hidden_size", section="train", key="first_hidden_size"),
    dict(kind="integer", name="get_second_hidden_size", section="train",
         key="second_hidden_size"),
    dict(kind="number", name="get_drop_rate", section="train", key="drop_rate", unit=FRACTION),
    dict(kind="text", name="get_spark_master", section="spark", key="spark_master"),
    dict(kind="text", name="get_app_name", section="spark", key="app_name"),
    dict(kind="text", name="get_spark_num_executors", section="spark", key="spark_num_executors",
         unit="count of executors"),
    dict(kind="text", name="get_spark_executor_memory", section="spark",
         key="spark_executor_memory", unit=SPARK_SIZE),
    dict(kind="text", name="get_driver_memory", section="spark", key="spark_driver_memory",
         unit=SPARK_SIZE),
    dict(kind="text", name="get_executor_cores", section="spark", key="executor_cores",
         unit="count of cores per executor"),
    dict(kind="integer", name="get_session_timeout", section="spark", key="session_timeout",
         unit="seconds (`spark.network.timeout`)"),
    dict(kind="integer", name="get_mv_cnt_limit", section="mv_limit", key="cnt_limit"),
    dict(kind="integer", name="get_batch_size_rl", section="rl", key="batch_size_rl"),
    dict(kind="number", name="get_learning_rate_rl", section="rl", key="learning_rate_rl"),
    dict(kind="number", name="get_epsilon", section="rl", key="epsilon"),
    dict(kind="number", name="get_gamma", section="rl", key="gamma"),
    dict(kind="integer", name="get_target_replace_ier", section="rl", key="target_replace_iter"),
    dict(kind="integer", name="get_memory_capacity", section="rl", key="memory_capacity"),
    dict(kind="number", name="get_drop_rate_rl", section="rl", key="drop_rate_rl", unit=FRACTION),
    dict(kind="text", name="get_recommend_mv_csv", section="csv", key="recommend_mv_csv"),
    dict(kind="integer", name="get_ref_threshold", section="mv_limit", key="refer_threshold",
         local="ref_cnt"),
    dict(kind="text", name="get_database", section="raw_file", key="database"),
    dict(kind="text", name="get_logparser_path", section="raw_file", key="logparser_jar_path"),
    dict(kind="text", name="get_cache_plugin_path", section="raw_file",
         key="cache_plugin_jar_path"),
    dict(kind="text", name="get_hdfs_inputpath", section="raw_file", key="hdfs_input_path"),
    dict(kind="text", name="get_hdfs_outputpath", section="raw_file", key="hdfs_output_path"),
    dict(kind="text", name="get_sqls_path", section="raw_file", key="sqls_path"),
    dict(kind="window", name="get_query_log_timestamp", section="raw_file",
         start="q_log_start_time", end="q_log_end_time", unit=TIMESTAMP),
    dict(kind="window", name="get_query_mv_log_timestamp", section="raw_file",
         start="q_mv_log_start_time", end="q_mv_log_end_time", unit=TIMESTAMP),
    dict(kind="number", name="get_query_ratio", section="mv_selection", key="query_ratio",
         unit=FRACTION),
    dict(kind="number", name="get_space_ratio", section="mv_selection", key="space_ratio",
         unit=FRACTION),
    dict(kind="number", name="get_filter_ratio", section="mv_selection", key="filter_ratio",
         unit=FRACTION),
    dict(kind="text", name="get_schema_path", section="schema", key="schema_path"),
    dict(kind="other", name="get_varnelo_version", body="varnelo_version", locals=(),
         returns="str", note="the component text",
         summary="The component text, the same object at every call; reads no setting."),
]
