"""Command line of the package: the settings report, or with --check the configuration checker
(see checker.py for what it reports and the shape of its --json output).

    python -m src.preprocessor                                  every setting and its value
    python -m src.preprocessor --check [--config PATH] [--json]
"""
import argparse
import os
import sys

from . import builds, checker, report


EXIT_STATUS = """\
exit status:
  0  every reader succeeded
  1  a reader failed or the module could not be imported; with --check also when the file is
     missing, a directory or unreadable, or cannot be parsed
  2  wrong options, such as --config or --json without --check
"""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m src.preprocessor",
        description="Prints every setting as its reader returns it, or checks a configuration.",
        epilog=EXIT_STATUS, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true",
                        help="check a configuration file and report every problem in it")
    with_check = parser.add_argument_group("options of --check (need --check)")
    with_check.add_argument("--config", metavar="PATH",
                            help="the file to check (default: the one the module reads)")
    with_check.add_argument("--json", action="store_true",
                            help="print the findings as one JSON object (see checker.py)")
    arguments = parser.parse_args(argv)
    if not arguments.check and (arguments.config is not None or arguments.json):
        parser.error("--config and --json need --check")
    return arguments


def print_settings():
    try:
        module = builds.import_module()
    except Exception as error:  # a broken shipped file or another interpreter's build
        print(f"cannot import {report.MODULE}: {report.describe(error)}", file=sys.stderr)
        return 1
    # The module reads a missing file as an empty one; its readers then say only NoSectionError.
    path = checker.shipped_path()
    if not os.path.isfile(path):
        state = "is a directory, not a file" if os.path.isdir(path) else "does not exist"
        print(f"config: {path} ({state}; the module loaded no settings)")
    return report.print_report(module)


def main(argv=None):
    arguments = parse_arguments(argv)
    if arguments.check:
        return checker.run(arguments.config, arguments.json)
    return print_settings()


if __name__ == "__main__":
    sys.exit(main())
