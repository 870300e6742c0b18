"""The house page of CONTRIBUTING.md against the tree: every unit under src/preprocessor/ is named
there, every compiled one is in CMakeLists.txt's source list, the reader's call path it draws
runs through functions its units define, and no process-wide mutable object lives outside the
homes of state it names."""
import re

import pytest

from conftest import REPO

PACKAGE = REPO / "src" / "preprocessor"
UNIT_SUFFIXES = {".cpp", ".hpp", ".c", ".h", ".inc"}


def house_page():
    text = (REPO / "CONTRIBUTING.md").read_text(encoding="utf-8")
    return text.split("## The house in one page\n", 1)[1].split("\n## ", 1)[0]


def named_units():
    """The first column of the house page's tables: a unit, `stem.*` or a folder."""
    return {match.group(1) for match in re.finditer(r"^\| `([^`]+)` \|", house_page(), re.M)}


def units():
    return sorted(path.relative_to(PACKAGE).as_posix() for path in PACKAGE.rglob("*")
                  if path.suffix in UNIT_SUFFIXES)


def is_named(unit, names):
    folder, _, file = unit.rpartition("/")
    stem = (folder + "/" if folder else "") + file.split(".")[0] + ".*"
    return unit in names or stem in names


def cmake_sources():
    text = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    lists = re.findall(r"(?:set|list\(APPEND)\(?\s*proc_conf_sources\b([^)]*)\)", text)
    return {source for block in lists for source in block.split()}


def test_every_unit_is_on_the_house_page_and_every_compiled_one_in_cmake():
    names = named_units()
    assert [unit for unit in units() if not is_named(unit, names)] == []
    compiled = {f"src/preprocessor/{unit}" for unit in units() if unit.endswith((".cpp", ".c"))}
    assert compiled == cmake_sources()


def test_every_name_on_the_house_page_is_in_the_tree():
    for name in named_units():
        if name.endswith("/"):
            assert (PACKAGE / name).is_dir(), name
        elif name.endswith(".*"):
            assert any(is_named(unit, {name}) for unit in units()), name
        else:
            assert (PACKAGE / name).is_file(), name


def call_path():
    """(unit, function) for each step of the drawn call."""
    block = house_page().split("```text\n", 1)[1].split("```", 1)[0]
    steps = []
    for line in block.splitlines():
        if line and not line[0].isspace():
            unit, functions = re.split(r"\s{2,}", line)[:2]
            steps += [(unit, function.strip()) for function in functions.split(",")]
    return steps


def test_the_call_path_names_functions_of_its_units():
    steps = call_path()
    assert {unit for unit, _ in steps} >= {"function.cpp", "readers.cpp", "fast/", "lookup.cpp",
                                          "getter.cpp"}
    for unit, function in steps:
        paths = sorted((PACKAGE / unit).glob("*.hpp")) if unit.endswith("/") else [PACKAGE / unit]
        name = function.split("::")[-1]
        assert any(re.search(rf"\b{name}\(", path.read_text(encoding="utf-8"))
                   for path in paths), (unit, function)


# ---- Where state lives ------------------------------------------------------------------------
# The module's process-wide objects live in its homes alone: the one structure outside fast/, the
# constants' table and fast/'s own structure. The scan below reads the sources as declarations at
# namespace scope and `static` ones anywhere, and reports each that is neither const nor constexpr
# (a variable declared after a class body, `struct {...} x;`, which the units do not write, it
# does not see).

HOMES = {("state.hpp", "state"), ("constants.hpp", "constants_table"), ("fast/state.hpp", "state")}
# The interpreter's definition tables, which the C API takes, and may write, as non-const.
DEFINITION_TYPES = {"PyModuleDef", "PyModuleDef_Slot", "PyType_Slot", "PyType_Spec",
                    "PyGetSetDef", "PyMemberDef", "PyMethodDef"}
NOT_DECLARATIONS = {"using", "typedef", "namespace", "struct", "class", "union", "enum", "extern",
                    "friend", "return", "public", "private", "protected"}
TOKEN = re.compile(r'[A-Za-z_]\w*|\d\w*|::|->|\S')


def without_comments_and_texts(source):
    source = re.sub(r"\\\n", " ", source)
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^\s*#[^\n]*',
                         re.S | re.M)
    return pattern.sub(lambda match: '""' if match.group().startswith('"') else " ", source)


def statements(source):
    """(statement, scope) for each declaration or definition head, `scope` being namespace, block
    (a function's or a class's body) or initializer (what follows `=`); a head ends at `;` or at
    the `{` of its body."""
    text = re.sub(r"\[\[.*?\]\]", " ", without_comments_and_texts(source))
    scopes, current = ["namespace"], []
    for token in TOKEN.findall(text):
        if token in ";{}":
            head = " ".join(current)
            current = []
            if token == "}":
                scopes.pop()
                continue
            yield head, scopes[-1]
            if token == "{":
                words = head.split()
                opens_namespace = not words or words[0] in {"namespace", "extern"}
                scopes.append("namespace" if opens_namespace and scopes[-1] == "namespace"
                              else "initializer" if "=" in words or scopes[-1] == "initializer"
                              else "block")
        else:
            current.append(token)


def without_groups(words):
    """The words without what `alignas(...)` and array bounds `[...]` enclose, which are no
    parameter lists."""
    kept, depth = [], 0
    for index, word in enumerate(words):
        if depth:
            depth += {"(": 1, "[": 1}.get(word, 0) - {")": 1, "]": 1}.get(word, 0)
        elif word == "[" or (word == "(" and index and words[index - 1] == "alignas"):
            depth = 1
            if word == "(":
                kept.pop()
        else:
            kept.append(word)
    return kept


def mutable_object(head, scope):
    """The name of the object the head defines where it is process-wide and mutable, else None."""
    if scope == "initializer":
        return None
    words = head.split()
    while words and words[0] == "template":  # template <...>
        depth, index = 0, 1
        for index, word in enumerate(words[1:], 1):
            depth += {"<": 1, ">": -1}.get(word, 0)
            if depth == 0:
                break
        words = words[index + 1:]
    declarator = without_groups(words[:words.index("=")] if "=" in words else words)
    if not declarator or declarator[0] in NOT_DECLARATIONS or "operator" in declarator:
        return None
    if scope == "block" and "static" not in declarator:
        return None
    if "(" in declarator or "constexpr" in declarator or declarator[0].startswith("static_"):
        return None
    names = [word for word in declarator if re.fullmatch(r"[A-Za-z_]\w*", word)]
    if len(names) < 2 or DEFINITION_TYPES & set(declarator):
        return None
    name = names[-1]
    before = declarator[:len(declarator) - 1 - declarator[::-1].index(name)]
    if before and before[-1] == "const":
        return None
    if "const" in before and "*" not in before[before.index("const"):]:
        return None
    return name


def process_wide_objects(source):
    return [name for head, scope in statements(source)
            if (name := mutable_object(head, scope)) is not None]


@pytest.mark.parametrize("source, found", [
    ("namespace { Ref kept; }", ["kept"]),
    ("inline Names* names = nullptr;", ["names"]),
    ("int count() { static int calls = 0; return ++calls; }", ["calls"]),
    ("struct S { static Ref shared; };", ["shared"]),
    ("const char* text = nullptr;", ["text"]),
    ("bool make() { alignas(T) static unsigned char storage[sizeof(T)]; return true; }",
     ["storage"]),
    ("PyObject* Function::* const kFieldOf[] = {&Function::name};", []),
    ("[[gnu::used]] const char kBuildKind[] = \"x\";", []),
    ("constexpr PartOf<&Constants::frame> constants{};", []),
    ("static_assert(sizeof(int) == 4); template <typename T> bool make(const T& t) { return t; }",
     []),
    ("struct S { static constexpr int kBytes = 32; static S of(int); int member = 0; };", []),
    ("PyModuleDef module_def = {PyModuleDef_HEAD_INIT};", []),
    ("Ref f() { Ref local = g(); return local; }", []),
    ("namespace a { enum class Default { none, q }; using X = int; struct Y; }", []),
])
def test_the_scan_finds_process_wide_mutable_objects(source, found):
    assert process_wide_objects(source) == found


def test_no_process_wide_object_outside_the_homes():
    outside = []
    for unit in units():
        for name in process_wide_objects((PACKAGE / unit).read_text(encoding="utf-8")):
            if (unit, name) not in HOMES:
                outside.append((unit, name))
    assert outside == []
