"""The standard-library functions whose code the readers' shortcut rests on, and the digest of that
code in each interpreter release it was checked on: src/preprocessor/fast/stock_digests.hpp.

    python tools/stock_digests.py --write [PYTHON ...]
        adds the digests of each interpreter named (default: those of .python-version found on
        PATH) to the table, keeping the rows already there; run it only with interpreters whose
        standard library is unedited
    python tools/stock_digests.py --check [PYTHON ...]
        exits 1 where the table lacks a digest of these interpreters, naming the function
    python tools/stock_digests.py --digests
        prints, as JSON, the digests of the running interpreter's own functions

A digest covers what a function's code does (its bytecode, constants, names, argument counts,
flags, exception table), not where it stands (its file and line numbers), so that a patch release
that changes other functions of a module leaves the row of this one valid. The C++ side
(fast/stock_code.cpp) computes the same digest of a code object.
"""
import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TABLE = REPO / "src" / "preprocessor" / "fast" / "stock_digests.hpp"

# The functions, in the order of the C++ enumeration: its name, the module, the qualified name.
ROLES = [
    ("raw_get", "configparser", "RawConfigParser.get"),
    ("raw_optionxform", "configparser", "RawConfigParser.optionxform"),
    ("raw_unify_values", "configparser", "RawConfigParser._unify_values"),
    ("basic_before_get", "configparser", "BasicInterpolation.before_get"),
    ("basic_interpolate_some", "configparser", "BasicInterpolation._interpolate_some"),
    ("plain_before_get", "configparser", "Interpolation.before_get"),
    ("chain_map_init", "collections", "ChainMap.__init__"),
    ("chain_map_getitem", "collections", "ChainMap.__getitem__"),
]

# The fields of a code object that a digest covers, in order; 3.11 added the last two.
CODE_FIELDS = ["co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags", "co_code",
               "co_consts", "co_names", "co_varnames", "co_freevars", "co_cellvars", "co_name"]
CODE_FIELDS_3_11 = ["co_qualname", "co_exceptiontable"]

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1


class Unrecognised(Exception):
    """A value whose kind the digest does not cover: such code is never taken for stock."""


def fnv(state, data):
    for byte in data:
        state = ((state ^ byte) * FNV_PRIME) & MASK
    return state


def feed(state, value):
    """The digest state after `value`: a tag byte, then what the value holds."""
    if value is None or value is Ellipsis or value is True or value is False:
        tag = {None: b"n", Ellipsis: b"e", True: b"t", False: b"f"}[value]
        return fnv(state, tag)
    kind = type(value)
    if kind is int:
        if not -(1 << 63) <= value < (1 << 63):
            raise Unrecognised("an int beyond 64 bits")
        return fnv(fnv(state, b"i"), value.to_bytes(8, "little", signed=True))
    if kind is str or kind is bytes:
        data = value.encode("utf-8", "surrogatepass") if kind is str else value
        state = fnv(state, b"s" if kind is str else b"b")
        return fnv(fnv(state, len(data).to_bytes(8, "little")), data)
    if kind is tuple:
        state = fnv(fnv(state, b"("), len(value).to_bytes(8, "little"))
        for item in value:
            state = feed(state, item)
        return state
    if kind is slice:  # folded constants from 3.14 on
        for item in (value.start, value.stop, value.step):
            state = feed(state, item)
        return fnv(state, b":")
    raise Unrecognised(f"a constant of type {kind.__name__}")


def code_digest(code):
    fields = CODE_FIELDS + (CODE_FIELDS_3_11 if sys.version_info >= (3, 11) else [])
    state = FNV_OFFSET
    for field in fields:
        state = feed(state, getattr(code, field))
    return state


def function_of(module, qualname):
    owner, name = qualname.split(".")
    return vars(vars(module)[owner])[name]


def own_digests():
    """The running interpreter's digests, by role; None where its code holds a kind of value the
    digest does not cover, which is then never stock."""
    import collections
    import configparser
    modules = {"configparser": configparser, "collections": collections}
    digests = {}
    for role, module, qualname in ROLES:
        try:
            digests[role] = code_digest(function_of(modules[module], qualname).__code__)
        except Unrecognised:
            digests[role] = None
    return digests


def release():
    return "%d.%d.%d" % sys.version_info[:3]


# ---- The table --------------------------------------------------------------------------------

ROW = re.compile(r"\{0x([0-9A-F]{4}), (\w+), 0x([0-9A-F]{16})ULL\},\s*// (.*)")


def read_rows(text):
    """(version, role) -> {digest: set of releases}."""
    rows = {}
    for hex_version, role, digest, releases in ROW.findall(text):
        entry = rows.setdefault((int(hex_version, 16), role), {})
        entry.setdefault(int(digest, 16), set()).update(releases.split(", "))
    return rows


def release_key(text):
    return tuple(int(part) for part in text.split("."))


def render(rows):
    order = {role: index for index, (role, _, _) in enumerate(ROLES)}
    lines = [
        "// The standard-library functions the readers' shortcut runs in place of `get`, and the",
        "// digest of their code in each interpreter release they were checked on.",
        "// Made by `python tools/stock_digests.py --write`: edit that tool, not this file.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace proc_conf::fast::stock {",
        "",
        "enum Role {",
    ]
    lines += [f"    {role}," for role, _, _ in ROLES] + ["    kRoles", "};", ""]
    lines += [
        "struct RoleDef {",
        "    const char* qualname;",
        "    bool in_collections;  // else in configparser",
        "};",
        "",
        "constexpr RoleDef kRoleDefs[kRoles] = {",
    ]
    lines += [f'    {{"{qualname}", {str(module == "collections").lower()}}},'
              for _, module, qualname in ROLES]
    lines += [
        "};",
        "",
        "// 0xMMmm: the interpreter's major and minor version.",
        "struct StockDigest {",
        "    std::uint32_t version;",
        "    Role role;",
        "    std::uint64_t digest;",
        "};",
        "",
        "constexpr StockDigest kStockDigests[] = {",
    ]
    for (version, role), digests in sorted(rows.items(), key=lambda item: (item[0][0],
                                                                           order[item[0][1]])):
        for digest, releases in sorted(digests.items(), key=lambda item: min(
                map(release_key, item[1]))):
            names = ", ".join(sorted(releases, key=release_key))
            lines.append(f"    {{0x{version:04X}, {role}, 0x{digest:016X}ULL}},  // {names}")
    lines += ["};", "", "}  // namespace proc_conf::fast::stock", ""]
    return "\n".join(lines)


def digests_of(python):
    found = subprocess.run([python, "-I", __file__, "--digests"], check=True, text=True,
                           capture_output=True).stdout
    return json.loads(found)


def default_pythons():
    versions = (REPO / ".python-version").read_text().split()
    return ["python" + ".".join(version.split(".")[:2]) for version in versions]


def missing(rows, found):
    version = found["version"]
    return [role for role, digest in found["digests"].items()
            if digest not in rows.get((version, role), {})]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--digests", action="store_true")
    parser.add_argument("pythons", nargs="*")
    options = parser.parse_args(argv)
    if options.digests:
        version = sys.version_info[0] << 8 | sys.version_info[1]
        print(json.dumps({"version": version, "release": release(), "digests": own_digests()}))
        return 0
    rows = read_rows(TABLE.read_text(encoding="utf-8")) if TABLE.exists() else {}
    failed = False
    for python in options.pythons or default_pythons():
        found = digests_of(python)
        if options.check:
            for role in missing(rows, found):
                print(f"{TABLE.name}: {found['release']} has no row for {role}", file=sys.stderr)
                failed = True
            continue
        for role, digest in found["digests"].items():
            if digest is None:
                print(f"{found['release']}: {role} holds a value no digest covers",
                      file=sys.stderr)
                continue
            entry = rows.setdefault((found["version"], role), {})
            entry.setdefault(digest, set()).add(found["release"])
    if options.write:
        TABLE.write_text(render(rows), encoding="utf-8")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
