"""Command line of the package: the settings report, or with --check the configuration checker
(see checker.py for what it reports and the shape of its --json output).

    python -m src.preprocessor [--config PATH]                  every setting and its value
    python -m src.preprocessor --check [--config PATH] [--json]
    python -m src.preprocessor --version                        the project's version
"""
import argparse
import configparser
import os
import sys

from . import builds, checker, report


EXIT_STATUS = """\
exit status:
  0  every reader succeeded (--version: the version was printed)
  1  a reader failed or the module could not be imported; with --check also when the file is
     missing, not a regular file or unreadable, or cannot be parsed; with --version when the
     tree gives no version
  2  wrong options, such as --json without --check
"""


class VersionAction(argparse.Action):
    """--version, read only when asked for: it needs no extension, so it answers on any
    interpreter."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        version = builds.project_version()
        if version is None:
            parser.exit(1, f"{builds.PROJECT}: {builds.ROOT} holds no metadata, MANIFEST or "
                           "pyproject.toml that gives its version\n")
        print(f"{builds.PROJECT} {version}")
        parser.exit()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m src.preprocessor",
        description="Prints every setting as its reader returns it, or checks a configuration.",
        epilog=EXIT_STATUS, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=VersionAction,
                        help="print the project's version (not the component text) and exit")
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
    path = checker.shipped_path()
    kind = checker.special_file(path)
    if kind is not None:  # the import would wait on a FIFO for a writer
        print(f"config: {path} (is {kind}, not a regular file; the module was not imported)")
        return 1
    try:
        module = builds.import_module()
    except Exception as error:  # a broken shipped file or another interpreter's build
        print(f"cannot import {report.MODULE}: {report.describe(error)}", file=sys.stderr)
        return 1
    if config is not None:
        return print_settings_of(module, config)
    # The module reads a missing file as an empty one; its readers then say only NoSectionError.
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
