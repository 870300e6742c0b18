"""The house page of CONTRIBUTING.md against the tree: every unit under src/preprocessor/ is named
there, every compiled one is in CMakeLists.txt's source list, and the reader's call path it
draws runs through functions its units define."""
import re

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
