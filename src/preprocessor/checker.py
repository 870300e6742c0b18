"""The configuration checker: loads a configuration file as the module would, binds it to the
module's g_cfg, calls every reader of settings and reports every problem at once, each with the
line it concerns and, for the common mistakes, a hint. Readings that fail for one cause (a
misspelt section heading fails every reader of that section) are reported together.

With --json it prints one object:

    {
      "path": "config/varnelo_config.cfg",   the path of the file checked
      "exists": true,                        whether a file stands at that path
      "ok": false,                           true when the file loaded and every reader succeeded
      "error": null,                         or {"stage": "open" | "load" | "import", "type",
                                             "message"} when the file could not be opened or
                                             loaded or the module not imported; "settings" is
                                             then empty. An "open" error also has "reason":
                                             "missing", "directory" or "unreadable"
      "settings": {                          one member per reader call, in definition order
        "get_epoch()": {"section": "train", "keys": ["epoch"], "value": 20},
        "get_gamma()": {"section": "rl", "keys": ["gamma"], "error": {
            "type": "ValueError",            qualified unless a builtin
            "message": "could not convert string to float: '0.95 # discount'",
            "key": "gamma",                  the key whose reading failed
            "line": 31,                      null when neither key nor section is in the file
            "where": "key",                  "key", "continuation" (an indented line that
                                             continues the value above), "section" or "missing"
            "hint": "..."}}                  null when no common cause applies
      },
      "hints": [                             each hint once per cause, in order of first failure
        {"hint": "...", "readers": ["get_gamma()"]}
      ]
    }

Values keep their JSON form: texts as strings, numbers as numbers, time windows as two-element
lists; a float that is not finite is written as Python's json writes it (NaN, Infinity).
"""
import collections
import configparser
import difflib
import importlib.util
import io
import json
import os
import textwrap

from . import builds, report

DASHES = {"\u2212": "a minus sign", "\u2013": "an en dash", "\u2014": "an em dash"}


def shipped_path():
    """The file the module reads: config/varnelo_config.cfg two levels above its directory, or
    above this package where no extension of it loads here."""
    spec = importlib.util.find_spec(report.MODULE)
    directory = builds.PACKAGE if spec is None else os.path.dirname(os.path.abspath(spec.origin))
    return os.path.dirname(os.path.dirname(directory)) + "/config/varnelo_config.cfg"


class FileIndex:
    """Where sections and keys stand in the file, found by the parser's own rules for headers,
    key lines and continuation lines."""

    def __init__(self, lines, optionxform):
        self.headers = {}  # section -> line of its header
        self.keys = {}  # (section, key) -> line of its key line
        self.continuations = {}  # (section, key) -> (line, key whose value the line continues)
        section = key = indent = None
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text:
                continue
            if text.startswith(("#", ";")):
                indent = None  # a comment line ends any value above it
                continue
            depth = len(line) - len(line.lstrip())
            option = configparser.ConfigParser.OPTCRE.match(text)
            if key is not None and indent is not None and depth > indent:
                if option:
                    name = optionxform(option.group("option").rstrip())
                    self.continuations.setdefault((section, name), (number, key))
                continue
            indent = depth
            header = configparser.ConfigParser.SECTCRE.match(text)
            if header:
                section, key = header.group("header"), None
                self.headers.setdefault(section, number)
            elif option and section is not None:
                key = optionxform(option.group("option").rstrip())
                self.keys.setdefault((section, key), number)

    def locate(self, section, key):
        if (section, key) in self.keys:
            return self.keys[section, key], "key"
        if (section, key) in self.continuations:
            return self.continuations[section, key][0], "continuation"
        if section in self.headers:
            return self.headers[section], "section"
        return None, "missing"


Problem = collections.namedtuple("Problem", "error section key value index")


def _section_case(problem):
    if isinstance(problem.error, configparser.NoSectionError):
        for header, line in problem.index.headers.items():
            if header.lower() == problem.section.lower():
                return (f"line {line} has [{header}]; section names are case-sensitive, "
                        f"write [{problem.section}]")
    return None


def _read_keys(section):
    return {key for reader in report.READERS if reader.section == section for key in reader.keys}


def _misspelt(problem):
    """A heading or key of the file that no reader asks for but is close to the one missing."""
    index = problem.index
    if isinstance(problem.error, configparser.NoSectionError):
        wanted = {reader.section for reader in report.READERS}
        found = [name for name in index.headers if name not in wanted]
        for name in difflib.get_close_matches(problem.section, found, n=1):
            return f"line {index.headers[name]} has [{name}]: did you mean [{problem.section}]?"
    elif isinstance(problem.error, configparser.NoOptionError):
        wanted = _read_keys(problem.section)
        found = [key for section, key in index.keys
                 if section == problem.section and key not in wanted]
        for name in difflib.get_close_matches(problem.key, found, n=1):
            return (f"line {index.keys[problem.section, name]} has {name}: did you mean "
                    f"{problem.key}?")
    return None


def _swallowed_key(problem):
    if isinstance(problem.error, configparser.NoOptionError):
        found = problem.index.continuations.get((problem.section, problem.key))
        if found:
            line, above = found
            return (f"line {line} is indented deeper than '{above}' above it, so it continues "
                    f"that value; remove its indentation")
    return None


def _value_runs_on(problem):
    if problem.value is not None and "\n" in problem.value:
        return ("the value runs on into an indented line below it, which was meant as a key "
                "of its own; remove that line's indentation")
    return None


def _inline_comment(problem):
    if problem.value is not None and ("#" in problem.value or ";" in problem.value):
        return "'#' and ';' after a value are part of it; put the comment on a line of its own"
    return None


def _unicode_dash(problem):
    for dash, name in DASHES.items():
        if dash in (problem.value or ""):
            return f"the value holds {name} (U+{ord(dash):04X}) for a minus; write '-'"
    return None


def _single_percent(problem):
    if isinstance(problem.error, configparser.InterpolationSyntaxError):
        return "a percent sign in a value is written '%%'"
    return None


HINTS = [_section_case, _swallowed_key, _misspelt, _value_runs_on, _inline_comment,
         _unicode_dash, _single_percent]


def _hint(problem):
    return next(filter(None, (rule(problem) for rule in HINTS)), None)


def _error_record(error, stage=None):
    record = {"type": report.error_type(error), "message": str(error)}
    return record if stage is None else {"stage": stage, **record}


def _setting(outcome, parser, index):
    reader = outcome.reader
    entry = {"section": reader.section, "keys": list(reader.keys)}
    if outcome.error is None:
        entry["value"] = outcome.value
        return entry
    error = outcome.error
    key = getattr(error, "option", None) or reader.keys[0]
    value = parser.get(reader.section, key) if isinstance(error, ValueError) else None
    line, where = index.locate(reader.section, key)
    problem = Problem(error, reader.section, key, value, index)
    entry["error"] = {**_error_record(error), "key": key, "line": line, "where": where,
                      "hint": _hint(problem)}
    return entry


def _open_error(path, error):
    if os.path.isdir(path):
        reason = "directory"
    elif isinstance(error, (FileNotFoundError, NotADirectoryError)):
        reason = "missing"
    else:
        reason = "unreadable"
    return {**_error_record(error, "open"), "reason": reason}


def _cause(entry):
    """What failures of one cause share; a misspelt heading gives every reader of it the same."""
    error = entry["error"]
    return (entry["section"], error["type"], error["message"], error["where"], error["line"],
            error["hint"])


def _groups(result):
    """The failed readings grouped by cause, in the order of their first failure: a list of
    [(call, entry), ...]."""
    grouped = {}
    for call, entry in result["settings"].items():
        if "error" in entry:
            grouped.setdefault(_cause(entry), []).append((call, entry))
    return list(grouped.values())


def check(path):
    """Checks the file at path; returns the result in its JSON form."""
    result = {"path": path, "exists": os.path.isfile(path), "ok": False, "error": None,
              "settings": {}, "hints": []}
    # Read once and parsed from the text: ConfigParser.read would pass over a file it cannot open.
    try:
        with open(path, encoding="utf-8") as stream:
            text = stream.read()
    except OSError as error:
        result["error"] = _open_error(path, error)
        return result
    except Exception as error:  # a decoding error is the finding
        result["error"] = _error_record(error, "load")
        return result
    parser = configparser.ConfigParser()
    try:
        parser.read_file(io.StringIO(text), source=path)
    except Exception as error:  # any loading error is the finding
        result["error"] = _error_record(error, "load")
        return result
    try:
        module = builds.import_module()
    except Exception as error:  # the module's own file cannot be loaded, or no extension here
        result["error"] = _error_record(error, "import")
        return result
    module.g_cfg = parser
    index = FileIndex(list(io.StringIO(text)), parser.optionxform)
    for outcome in report.read_all(module):
        result["settings"][report.call_text(outcome.reader)] = _setting(outcome, parser, index)
    result["ok"] = all("error" not in entry for entry in result["settings"].values())
    for group in _groups(result):
        hint = group[0][1]["error"]["hint"]
        if hint:
            result["hints"].append({"hint": hint, "readers": [call for call, _ in group]})
    return result


def _location(error):
    if error["where"] == "missing":
        return "missing"
    if error["where"] == "key":
        return f"line {error['line']}"
    return f"line {error['line']} ({error['where']})"


def _state(result):
    error = result["error"]
    if error is None or error["stage"] != "open":
        return "exists"
    return {"missing": "does not exist", "directory": "is a directory, not a file",
            "unreadable": f"cannot be read: {error['type']}: {error['message']}"}[error["reason"]]


def _group_lines(group):
    (call, entry), error = group[0], group[0][1]["error"]
    if len(group) == 1:
        lines = [f"{call}  [{entry['section']}] {error['key']}  {_location(error)}: "
                 f"{error['type']}: {error['message']}"]
    else:
        calls = ", ".join(call for call, _ in group)
        lines = [f"[{entry['section']}]  {_location(error)}: {error['type']}: {error['message']}",
                 textwrap.fill(calls, 100, initial_indent=f"    in {len(group)} readings: ",
                               subsequent_indent="    ")]
    if error["hint"]:
        lines.append(f"    hint: {error['hint']}")
    return lines


def render_text(result):
    lines = [f"config: {result['path']} ({_state(result)})"]
    if result["error"] is not None:
        stage = {"load": "cannot load it", "import": f"cannot import {report.MODULE}"}
        error = result["error"]
        if error["stage"] in stage:
            lines.append(f"{stage[error['stage']]}: {error['type']}: {error['message']}")
        return "\n".join(lines)
    failed = _groups(result)
    for group in failed:
        lines.extend(_group_lines(group))
    total, count = len(result["settings"]), sum(map(len, failed))
    lines.append(f"{count} of {total} readings failed" if failed
                 else f"all {total} readings succeeded")
    return "\n".join(lines)


def run(path, as_json):
    """Prints the findings for the file at path (the shipped one when None); returns the exit
    status."""
    result = check(shipped_path() if path is None else os.fspath(path))
    print(json.dumps(result, indent=2) if as_json else render_text(result))
    return 0 if result["ok"] else 1
