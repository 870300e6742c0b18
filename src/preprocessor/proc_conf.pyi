# Types of the settings module: the readers of the pipeline's configuration, in binding order.
# Made by tools/readers.py from tools/readers_data.py; `python tools/readers.py --write`.
import configparser as configparser
import enum
import os as os

# An alias, so that checkers compare it with the standard class by name and leave the standard
# library's own stub to its own checks.
Enum = enum.Enum

class DataType(Enum):
    Q = 0
    MV = 1
    Q_MV = 2

g_cfg: configparser.ConfigParser

def init_config() -> configparser.ConfigParser:
    """A new configparser.ConfigParser read (as UTF-8) from config/varnelo_config.cfg two directory
    levels above the module file, as the file is now; a missing file gives an empty parser. Bind it
    to g_cfg to make every reader use it.

    Raises:
        configparser.Error: the parser cannot read the file (for instance
            DuplicateSectionError, MissingSectionHeaderError, ParsingError).
        UnicodeDecodeError: the file is no UTF-8.
    """

# The two selectors take any object at run time; the stub admits what selects on purpose: a
# member (any other value asks for a key no file holds) and a flag (not just anything truthy).
def get_result_path(data_type: DataType = ...) -> str:
    """g_cfg.get(section, key) for the setting that data_type selects (default DataType.Q), asked
    afresh at each call:

        DataType.Q     [csv] query_csv
        DataType.MV    [csv] mv_csv
        DataType.Q_MV  [csv] q_mv_csv

    data_type is compared (==) with the members of the current DataType in this order; a value equal
    to none of them asks for the empty key, which raises NoOptionError.

    Raises:
        configparser.NoSectionError: g_cfg has no section [csv].
        configparser.NoOptionError: [csv] has no key query_csv or mv_csv or q_mv_csv.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_q_mv_mapping_path() -> str:
    """[csv] q_mv_mapping_csv: g_cfg.get("csv", "q_mv_mapping_csv"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [csv].
        configparser.NoOptionError: [csv] has no key q_mv_mapping_csv.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_mv_output_path() -> str:
    """[csv] mv_output_path: g_cfg.get("csv", "mv_output_path"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [csv].
        configparser.NoOptionError: [csv] has no key mv_output_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_model_path() -> str:
    """[modle_pre] wd_modle: g_cfg.get("modle_pre", "wd_modle"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [modle_pre].
        configparser.NoOptionError: [modle_pre] has no key wd_modle.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_train_rate() -> float:
    """[train] train_rate: float(g_cfg.get("train", "train_rate")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key train_rate.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_batch_size() -> int:
    """[train] batch_size: int(g_cfg.get("train", "batch_size")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key batch_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_epoch() -> int:
    """[train] epoch: int(g_cfg.get("train", "epoch")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key epoch.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_learning_rate() -> float:
    """[train] learning_rate: float(g_cfg.get("train", "learning_rate")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key learning_rate.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_weight_decay() -> float:
    """[train] weight_decay: float(g_cfg.get("train", "weight_decay")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key weight_decay.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_model_save_path(replace_query: bool = True) -> str:
    """g_cfg.get(section, key) for the setting that replace_query selects (default True), asked
    afresh at each call:

        True   [train] model_save_path_q_mv
        False  [train] model_save_path_q

    The choice follows the truth of replace_query, as `if` would test it.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key model_save_path_q_mv or
            model_save_path_q.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_training_data_path() -> str:
    """[train] training_data_output_path: g_cfg.get("train", "training_data_output_path"), asked
    afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key training_data_output_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_keyword_embedding_size() -> int:
    """[train] keyword_embedding_size: int(g_cfg.get("train", "keyword_embedding_size")), asked
    afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key keyword_embedding_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_char_embedding_size() -> int:
    """[train] char_embedding_size: int(g_cfg.get("train", "char_embedding_size")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key char_embedding_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_node_auxiliary_size() -> int:
    """[train] node_auxiliary_size: int(g_cfg.get("train", "node_auxiliary_size")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key node_auxiliary_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_first_hidden_size() -> int:
    """[train] first_hidden_size: int(g_cfg.get("train", "first_hidden_size")), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key first_hidden_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_second_hidden_size() -> int:
    """[train] second_hidden_size: int(g_cfg.get("train", "second_hidden_size")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key second_hidden_size.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_drop_rate() -> float:
    """[train] drop_rate: float(g_cfg.get("train", "drop_rate")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [train].
        configparser.NoOptionError: [train] has no key drop_rate.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_spark_master() -> str:
    """[spark] spark_master: g_cfg.get("spark", "spark_master"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key spark_master.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_app_name() -> str:
    """[spark] app_name: g_cfg.get("spark", "app_name"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key app_name.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_spark_num_executors() -> str:
    """[spark] spark_num_executors: g_cfg.get("spark", "spark_num_executors"), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key spark_num_executors.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_spark_executor_memory() -> str:
    """[spark] spark_executor_memory: g_cfg.get("spark", "spark_executor_memory"), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key spark_executor_memory.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_driver_memory() -> str:
    """[spark] spark_driver_memory: g_cfg.get("spark", "spark_driver_memory"), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key spark_driver_memory.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_executor_cores() -> str:
    """[spark] executor_cores: g_cfg.get("spark", "executor_cores"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key executor_cores.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_session_timeout() -> int:
    """[spark] session_timeout: int(g_cfg.get("spark", "session_timeout")), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [spark].
        configparser.NoOptionError: [spark] has no key session_timeout.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_mv_cnt_limit() -> int:
    """[mv_limit] cnt_limit: int(g_cfg.get("mv_limit", "cnt_limit")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [mv_limit].
        configparser.NoOptionError: [mv_limit] has no key cnt_limit.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_batch_size_rl() -> int:
    """[rl] batch_size_rl: int(g_cfg.get("rl", "batch_size_rl")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key batch_size_rl.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_learning_rate_rl() -> float:
    """[rl] learning_rate_rl: float(g_cfg.get("rl", "learning_rate_rl")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key learning_rate_rl.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_epsilon() -> float:
    """[rl] epsilon: float(g_cfg.get("rl", "epsilon")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key epsilon.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_gamma() -> float:
    """[rl] gamma: float(g_cfg.get("rl", "gamma")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key gamma.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_target_replace_ier() -> int:
    """[rl] target_replace_iter: int(g_cfg.get("rl", "target_replace_iter")), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key target_replace_iter.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_memory_capacity() -> int:
    """[rl] memory_capacity: int(g_cfg.get("rl", "memory_capacity")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key memory_capacity.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_drop_rate_rl() -> float:
    """[rl] drop_rate_rl: float(g_cfg.get("rl", "drop_rate_rl")), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [rl].
        configparser.NoOptionError: [rl] has no key drop_rate_rl.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_recommend_mv_csv() -> str:
    """[csv] recommend_mv_csv: g_cfg.get("csv", "recommend_mv_csv"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [csv].
        configparser.NoOptionError: [csv] has no key recommend_mv_csv.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_ref_threshold() -> int:
    """[mv_limit] refer_threshold: int(g_cfg.get("mv_limit", "refer_threshold")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [mv_limit].
        configparser.NoOptionError: [mv_limit] has no key refer_threshold.
        ValueError: the text is no integer in base 10.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_database() -> str:
    """[raw_file] database: g_cfg.get("raw_file", "database"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key database.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_logparser_path() -> str:
    """[raw_file] logparser_jar_path: g_cfg.get("raw_file", "logparser_jar_path"), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key logparser_jar_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_cache_plugin_path() -> str:
    """[raw_file] cache_plugin_jar_path: g_cfg.get("raw_file", "cache_plugin_jar_path"), asked
    afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key cache_plugin_jar_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_hdfs_inputpath() -> str:
    """[raw_file] hdfs_input_path: g_cfg.get("raw_file", "hdfs_input_path"), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key hdfs_input_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_hdfs_outputpath() -> str:
    """[raw_file] hdfs_output_path: g_cfg.get("raw_file", "hdfs_output_path"), asked afresh at each
    call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key hdfs_output_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_sqls_path() -> str:
    """[raw_file] sqls_path: g_cfg.get("raw_file", "sqls_path"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key sqls_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_query_log_timestamp() -> tuple[str, str]:
    """[raw_file] q_log_start_time and q_log_end_time: (g_cfg.get("raw_file", "q_log_start_time"),
    g_cfg.get("raw_file", "q_log_end_time")), the start and the end of the window as written
    (nothing parses them as times), asked afresh at each call; the start is read first.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key q_log_start_time or q_log_end_time.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_query_mv_log_timestamp() -> tuple[str, str]:
    """[raw_file] q_mv_log_start_time and q_mv_log_end_time: (g_cfg.get("raw_file",
    "q_mv_log_start_time"), g_cfg.get("raw_file", "q_mv_log_end_time")), the start and the end of
    the window as written (nothing parses them as times), asked afresh at each call; the start is
    read first.

    Raises:
        configparser.NoSectionError: g_cfg has no section [raw_file].
        configparser.NoOptionError: [raw_file] has no key q_mv_log_start_time or
            q_mv_log_end_time.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_query_ratio() -> float:
    """[mv_selection] query_ratio: float(g_cfg.get("mv_selection", "query_ratio")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [mv_selection].
        configparser.NoOptionError: [mv_selection] has no key query_ratio.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_space_ratio() -> float:
    """[mv_selection] space_ratio: float(g_cfg.get("mv_selection", "space_ratio")), asked afresh at
    each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [mv_selection].
        configparser.NoOptionError: [mv_selection] has no key space_ratio.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_filter_ratio() -> float:
    """[mv_selection] filter_ratio: float(g_cfg.get("mv_selection", "filter_ratio")), asked afresh
    at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [mv_selection].
        configparser.NoOptionError: [mv_selection] has no key filter_ratio.
        ValueError: the text is no float.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_schema_path() -> str:
    """[schema] schema_path: g_cfg.get("schema", "schema_path"), asked afresh at each call.

    Raises:
        configparser.NoSectionError: g_cfg has no section [schema].
        configparser.NoOptionError: [schema] has no key schema_path.
        configparser.InterpolationError: the parser cannot expand the text (a lone '%', a
            reference to a key it lacks, references nested too deep).
    """

def get_varnelo_version() -> str:
    """The component text, the same object at every call; reads no setting."""
