# The same 48 readers written as plain Python, the yardstick that bench/run.py measures against.
import os
import configparser
from enum import Enum


class DataType(Enum):
    Q = 0
    MV = 1
    Q_MV = 2


def init_config():
    cur_dir_path = os.path.dirname(os.path.abspath(__file__))
    config = configparser.ConfigParser()
    # bench/ lies one level below the top of the tree, where the module lies two.
    config_path = os.path.dirname(cur_dir_path) + "/config/varnelo_config.cfg"
    config.read(config_path, encoding="utf-8")
    return config


def get_result_path(data_type=DataType.Q):
    item_name = ""
    if DataType.Q == data_type:
        item_name = "query_csv"
    elif DataType.MV == data_type:
        item_name = "mv_csv"
    elif DataType.Q_MV == data_type:
        item_name = "q_mv_csv"
    return g_cfg.get("csv", item_name)


def get_model_save_path(replace_query=True):
    if replace_query:
        return g_cfg.get("train", "model_save_path_q_mv")
    return g_cfg.get("train", "model_save_path_q")


def get_query_log_timestamp():
    return g_cfg.get("raw_file", "q_log_start_time"), g_cfg.get("raw_file", "q_log_end_time")


def get_query_mv_log_timestamp():
    return (
        g_cfg.get("raw_file", "q_mv_log_start_time"),
        g_cfg.get("raw_file", "q_mv_log_end_time"),
    )


def get_varnelo_version():
    return "\nComponent Name: Quorvane-Varnelo\nComponent Version: 1.0.0"



# ---- Scalar readers: made by `python tools/readers.py --write`; edit tools/readers_data.py


def get_q_mv_mapping_path():
    return g_cfg.get("csv", "q_mv_mapping_csv")


def get_mv_output_path():
    return g_cfg.get("csv", "mv_output_path")


def get_model_path():
    return g_cfg.get("modle_pre", "wd_modle")


def get_train_rate():
    return float(g_cfg.get("train", "train_rate"))


def get_batch_size():
    return int(g_cfg.get("train", "batch_size"))


def get_epoch():
    return int(g_cfg.get("train", "epoch"))


def get_learning_rate():
    return float(g_cfg.get("train", "learning_rate"))


def get_weight_decay():
    return float(g_cfg.get("train", "weight_decay"))


def get_training_data_path():
    return g_cfg.get("train", "training_data_output_path")


def get_keyword_embedding_size():
    return int(g_cfg.get("train", "keyword_embedding_size"))


def get_char_embedding_size():
    return int(g_cfg.get("train", "char_embedding_size"))


def get_node_auxiliary_size():
    return int(g_cfg.get("train", "node_auxiliary_size"))


def get_first_hidden_size():
    return int(g_cfg.get("train", "first_hidden_size"))


def get_second_hidden_size():
    return int(g_cfg.get("train", "second_hidden_size"))


def get_drop_rate():
    return float(g_cfg.get("train", "drop_rate"))


def get_spark_master():
    return g_cfg.get("spark", "spark_master")


def get_app_name():
    return g_cfg.get("spark", "app_name")


def get_spark_num_executors():
    return g_cfg.get("spark", "spark_num_executors")


def get_spark_executor_memory():
    return g_cfg.get("spark", "spark_executor_memory")


def get_driver_memory():
    return g_cfg.get("spark", "spark_driver_memory")


def get_executor_cores():
    return g_cfg.get("spark", "executor_cores")


def get_session_timeout():
    return int(g_cfg.get("spark", "session_timeout"))


def get_mv_cnt_limit():
    return int(g_cfg.get("mv_limit", "cnt_limit"))


def get_batch_size_rl():
    return int(g_cfg.get("rl", "batch_size_rl"))


def get_learning_rate_rl():
    return float(g_cfg.get("rl", "learning_rate_rl"))


def get_epsilon():
    return float(g_cfg.get("rl", "epsilon"))


def get_gamma():
    return float(g_cfg.get("rl", "gamma"))


def get_target_replace_ier():
    return int(g_cfg.get("rl", "target_replace_iter"))


def get_memory_capacity():
    return int(g_cfg.get("rl", "memory_capacity"))


def get_drop_rate_rl():
    return float(g_cfg.get("rl", "drop_rate_rl"))


def get_recommend_mv_csv():
    return g_cfg.get("csv", "recommend_mv_csv")


def get_ref_threshold():
    return int(g_cfg.get("mv_limit", "refer_threshold"))


def get_database():
    return g_cfg.get("raw_file", "database")


def get_logparser_path():
    return g_cfg.get("raw_file", "logparser_jar_path")


def get_cache_plugin_path():
    return g_cfg.get("raw_file", "cache_plugin_jar_path")


def get_hdfs_inputpath():
    return g_cfg.get("raw_file", "hdfs_input_path")


def get_hdfs_outputpath():
    return g_cfg.get("raw_file", "hdfs_output_path")


def get_sqls_path():
    return g_cfg.get("raw_file", "sqls_path")


def get_query_ratio():
    return float(g_cfg.get("mv_selection", "query_ratio"))


def get_space_ratio():
    return float(g_cfg.get("mv_selection", "space_ratio"))


def get_filter_ratio():
    return float(g_cfg.get("mv_selection", "filter_ratio"))


def get_schema_path():
    return g_cfg.get("schema", "schema_path")


# ---- End of scalar readers


g_cfg = init_config()
