"""Another configuration file for the readers, bound for a while: in a job, a test or a fixture.

    from src.preprocessor.config_file import bound_config

    with bound_config("site.cfg", overrides={"train": {"epoch": "3"}}):
        ...  # every reader answers from site.cfg, with [train] epoch = 3

The module itself reads only its own file (there are no environment overrides, by contract); this
is the supported way to give its readers another one without writing code around g_cfg.
"""
import configparser
import contextlib
import errno
import os
import stat
from typing import Iterator, Mapping, Optional, Union

from . import proc_conf

FilePath = Union[str, "os.PathLike[str]"]
Overrides = Mapping[str, Mapping[str, str]]


def read_config(path: FilePath, overrides: Optional[Overrides] = None) -> configparser.ConfigParser:
    """A parser of the file at path, read as the module reads its own (UTF-8), with overrides
    ({section: {key: value}}, a section added where the file lacks it) set on it afterwards; the
    file itself is never written.

    Unlike ConfigParser.read, which passes over a file it cannot open, a missing file raises
    FileNotFoundError, a directory IsADirectoryError, and anything else but a regular file (a
    FIFO, a device, a socket) OSError, without being opened. A file the parser cannot read
    raises its configparser.Error, a value the parser's interpolation refuses ValueError, text
    that is no UTF-8 UnicodeDecodeError.
    """
    # os.stat follows a link, and a FIFO without a writer would block open() for ever.
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
    if not stat.S_ISREG(mode):
        raise OSError(f"{os.fspath(path)}: not a regular file (a FIFO, a device or a socket)")
    parser = configparser.ConfigParser()
    with open(path, encoding="utf-8") as stream:
        parser.read_file(stream)
    return _overridden(parser, overrides)


def _overridden(parser: configparser.ConfigParser,
                overrides: Optional[Overrides]) -> configparser.ConfigParser:
    for section, values in (overrides or {}).items():
        if not parser.has_section(section):
            parser.add_section(section)
        for key, value in values.items():
            parser.set(section, key, value)
    return parser


@contextlib.contextmanager
def bound_config(path: Optional[FilePath] = None,
                 overrides: Optional[Overrides] = None) -> Iterator[configparser.ConfigParser]:
    """Binds a parser of the file at path (the module's own file where path is None) to
    proc_conf.g_cfg for the with block and gives it; at the end, however the block ends, g_cfg is
    bound again to what it was before (or unbound, if it was). g_cfg is the process's: every
    thread's readers see the binding while it lasts. Raises what read_config raises, before
    anything is bound."""
    if path is None:
        parser = _overridden(proc_conf.init_config(), overrides)
    else:
        parser = read_config(path, overrides)
    namespace = vars(proc_conf)
    missing = object()
    before = namespace.get("g_cfg", missing)
    proc_conf.g_cfg = parser
    try:
        yield parser
    finally:
        if before is missing:
            namespace.pop("g_cfg", None)
        else:
            proc_conf.g_cfg = before
