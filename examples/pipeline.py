"""A pipeline step that gathers its settings into typed records before any work starts.

From a clone after `make build` (or anywhere with the module installed, without PYTHONPATH):
    PYTHONPATH=. python examples/pipeline.py [CONFIG]
CONFIG, when given, is read in place of the module's own file for the step.
"""
import sys
from dataclasses import dataclass
from typing import Dict, Sequence, Tuple

from src.preprocessor import proc_conf
from src.preprocessor.config_file import bound_config
from src.preprocessor.proc_conf import DataType


@dataclass(frozen=True)
class TrainingPlan:
    epochs: int
    batch_size: int
    learning_rate: float
    weight_decay: float
    train_rate: float
    model_save_path: str


@dataclass(frozen=True)
class SelectionBudget:
    query_ratio: float
    space_ratio: float
    filter_ratio: float
    mv_limit: int
    query_window: Tuple[str, str]


def training_plan(replace_query: bool) -> TrainingPlan:
    return TrainingPlan(
        epochs=proc_conf.get_epoch(),
        batch_size=proc_conf.get_batch_size(),
        learning_rate=proc_conf.get_learning_rate(),
        weight_decay=proc_conf.get_weight_decay(),
        train_rate=proc_conf.get_train_rate(),
        model_save_path=proc_conf.get_model_save_path(replace_query=replace_query),
    )


def selection_budget() -> SelectionBudget:
    return SelectionBudget(
        query_ratio=proc_conf.get_query_ratio(),
        space_ratio=proc_conf.get_space_ratio(),
        filter_ratio=proc_conf.get_filter_ratio(),
        mv_limit=proc_conf.get_mv_cnt_limit(),
        query_window=proc_conf.get_query_log_timestamp(),
    )


def result_paths() -> Dict[DataType, str]:
    return {member: proc_conf.get_result_path(member) for member in DataType}


def steps_per_epoch(rows: int, plan: TrainingPlan) -> int:
    training_rows = int(rows * plan.train_rate)
    return -(-training_rows // plan.batch_size)


def report() -> None:
    plan = training_plan(replace_query=True)
    budget = selection_budget()
    start, end = budget.query_window
    print(proc_conf.get_varnelo_version().strip())
    print(f"sections: {', '.join(proc_conf.g_cfg.sections())}")
    print(f"training {plan.epochs} epochs of {steps_per_epoch(10_000, plan)} steps, "
          f"saving to {plan.model_save_path}")
    print(f"selecting up to {budget.mv_limit} MVs from queries logged {start} .. {end}")
    for member, path in result_paths().items():
        print(f"{member.name} results: {path}")


def main(argv: Sequence[str]) -> None:
    if len(argv) > 1:
        with bound_config(argv[1]):
            report()
    else:
        report()


if __name__ == "__main__":
    main(sys.argv)
