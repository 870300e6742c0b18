"""Judges the report files of the asan lane: any error report fails, and so does any leak except
those whose allocating function is listed in interpreter_leaks.txt."""
import re
import sys
from pathlib import Path

ALLOWED = Path(__file__).with_name("interpreter_leaks.txt")
LEAK = re.compile(r"^(Direct|Indirect) leak of .*?(?=^\S|\Z)", re.M | re.S)
# The lines of a leak report around its blocks.
LEAK_FRAMING = re.compile(
    r"^(=+|==\d+==ERROR: LeakSanitizer: detected memory leaks"
    r"|SUMMARY: AddressSanitizer: .* leaked in .*)$"
)
# Frame #0 is the allocator interceptor; frame #1 is the function that asked for the memory.
ALLOCATOR_CALLER = re.compile(r"^\s*#1 0x[0-9a-f]+ in (\S+)", re.M)


def allowed_callers():
    lines = ALLOWED.read_text(encoding="utf-8").splitlines()
    return {line.split("#")[0].strip() for line in lines} - {""}


def unexplained(report, allowed):
    """The parts of one report file that the lane must fail on: the whole file when it holds
    anything but leak reports, else each leak not allocated by an allowed function."""
    blocks = [match.group(0) for match in LEAK.finditer(report)]
    rest = LEAK.sub("", report).splitlines()
    if not blocks or any(line.strip() and not LEAK_FRAMING.match(line) for line in rest):
        return [report]
    failing = []
    for block in blocks:
        caller = ALLOCATOR_CALLER.search(block)
        if not caller or caller.group(1) not in allowed:
            failing.append(block)
    return failing


def main(directory):
    allowed = allowed_callers()
    failing = []
    for path in sorted(Path(directory).iterdir()):
        for part in unexplained(path.read_text(encoding="utf-8", errors="replace"), allowed):
            failing.append(f"---- {path.name}\n{part}")
    if failing:
        print("\n".join(failing), file=sys.stderr)
        print(f"sanitizer: {len(failing)} unexplained report(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
