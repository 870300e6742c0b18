"""Command line of the package: the settings report, or with --check the configuration checker
(see checker.py for what it reports and the shape of its --json output).

    python -m src.preprocessor [--config PATH]                  every setting and its value
    python -m src.preprocessor --check [--config PATH] [--json]
"""
import argparse
import configparser
import importlib
import os
import sys

from . import checker, report


EXIT_STATUS = """\
exit status:
  0  every reader succeeded
  1  a reader failed or the module could not be imported; with --check also when the file is
     missing, a directory or unreadable, or cannot be parsed
  2  wrong options, such as --json without --check
"""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m src.preprocessor",
        description="Prints every setting as its reader returns it, or checks a configuration.",
        epilog=EXIT_STATUS, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="check a configuration file and report every problem in it")
    parser.add_argument("--config", metavar="PATH",
                        help="the file to report or check (default: the one the module reads)")
    with_check = parser.add_argument_group("options of --check (need --check)")
    with_check.add_argument("--json", action="store_true",
                            help="print the findings as one JSON object (see checker.py)")
    arguments = parser.parse_args(argv)
    if not arguments.check and arguments.json:
        parser.error("--json needs --check")
    return arguments


def print_settings(config=None):
    try:
        module = importlib.import_module(report.MODULE)
    except Exception as error:  # a broken shipped file ends the import
        print(f"cannot import {report.MODULE}: {report.describe(error)}", file=sys.stderr)
        return 1
    if config is not None:
        return print_settings_of(module, config)
    # The module reads a missing file as an empty one; its readers then say only NoSectionError.
    path = checker.shipped_path()
    if not os.path.isfile(path):
        state = "is a directory, not a file" if os.path.isdir(path) else "does not exist"
        print(f"config: {path} ({state}; the module loaded no settings)")
    return report.print_report(module)


def print_settings_of(module, config):
    """The report of the file at config, bound as a job binds it."""
    # Imported here: it imports the module, whose failure print_settings reports in one line.
    from .config_file import read_config

    try:
        parser = read_config(config)
    except (OSError, ValueError, configparser.Error) as error:  # a decoding error is a ValueError
        reason = report.describe(error).replace("\n", " ")
        print(f"config: {config} (cannot be read: {reason}; "
              f"--check says more)", file=sys.stderr)
        return 1
    module.g_cfg = parser
    print(f"config: {config}")
    return report.print_report(module)


def main(argv=None):
    arguments = parse_arguments(argv)
    if arguments.check:
        return checker.run(arguments.config, arguments.json)
    return print_settings(arguments.config)


if __name__ == "__main__":
    sys.exit(main())
