"""Runs hostile programs under the fast build and the plain one and compares what they print.

    python runner.py --fast EXT --plain EXT [--seed S] [--programs N] [--seconds T] [--jobs J]
                     [--shrink K]
    python runner.py --show SEED INDEX

Each program runs in a child process per build, in an installation tree of that build. A
difference or a crash is shrunk (steps dropped, then parameters, setup and readers made simpler)
and printed as a standalone script, with the description a regression row takes. The closing
line counts programs that agreed and programs that did not.
"""
import argparse
import concurrent.futures
import importlib.util
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import generator  # noqa: E402


def load_driver():
    spec = importlib.util.spec_from_file_location(
        "differential_driver", HERE.parent / "differential" / "driver.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def lay_out(directory, extension):
    root = os.path.join(directory, "R")
    load_driver().lay_out_tree(root, extension)
    return root


def run(root, program, timeout=60):
    """What the program printed under the build in root, and how its process ended."""
    with tempfile.NamedTemporaryFile("w", suffix=".py", dir=root, delete=False) as script:
        script.write(generator.render(program))
    env = dict(os.environ, PYTHONPATH=root, PYTHONHASHSEED="0")
    env.pop("PYTHONSTARTUP", None)
    try:
        completed = subprocess.run([sys.executable, script.name], cwd=root, env=env,
                                   capture_output=True, text=True, timeout=timeout)
        lines, status = completed.stdout.splitlines(), completed.returncode
        last = completed.stderr.strip().splitlines()[-1:] if status else []
    except subprocess.TimeoutExpired:
        lines, status, last = [], "timeout", []
    finally:
        os.unlink(script.name)
    return {"lines": lines, "exit": status, "error": last}


def difference(fast, plain):
    """None where the two records agree, else what differs first."""
    for index, (one, other) in enumerate(zip(fast["lines"], plain["lines"])):
        if one != other:
            return "line %d differs:\n  fast:  %s\n  plain: %s" % (index, one, other)
    if fast["exit"] != plain["exit"] or len(fast["lines"]) != len(plain["lines"]):
        return "the fast build ended with %s after %d lines (%s), the plain one with %s after %d" % (
            fast["exit"], len(fast["lines"]), " ".join(fast["error"]), plain["exit"],
            len(plain["lines"]))
    if plain["exit"] != 0:
        return "both builds ended with %s: %s" % (plain["exit"], " ".join(plain["error"]))
    return None


def kind(found):
    """What a shrunk program must keep: a difference in what is printed, a crash, or an end."""
    if found.startswith("line"):
        return "line"
    status = found.split(" after ")[0].split()[-1]
    if status.startswith("-") or status == "timeout":
        return "crash"
    # an address in the error changes from run to run
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", found.split(" after ")[0])


class Builds:
    def __init__(self, fast, plain, directory):
        self.roots = [lay_out(os.path.join(directory, "fast"), fast),
                      lay_out(os.path.join(directory, "plain"), plain)]

    def compare(self, program):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            fast, plain = pool.map(lambda root: run(root, program), self.roots)
        return difference(fast, plain)


def simpler(program):
    """Programs one change simpler than this one, the likeliest to help first."""
    steps = program["steps"]
    for index in reversed(range(len(steps))):
        yield dict(program, steps=steps[:index] + steps[index + 1:])
    for index, (name, params) in enumerate(steps):
        for param, value in params.items():
            choices = generator.BY_NAME[name].choices[param]
            for choice in choices[:choices.index(value)]:
                step = [name, dict(params, **{param: choice})]
                yield dict(program, steps=steps[:index] + [step] + steps[index + 1:])
    if program["setup"] != generator.SETUPS[0]:
        yield dict(program, setup=generator.SETUPS[0])
    if len(program["readers"]) > 1:
        for reader in program["readers"]:
            yield dict(program, readers=[r for r in program["readers"] if r != reader])


def shrink(builds, program, found):
    """The simplest program that still fails as this one does, and how it fails."""
    changed = True
    while changed:
        changed = False
        for candidate in simpler(program):
            again = builds.compare(candidate)
            if again and kind(again) == kind(found):
                program, found, changed = candidate, again, True
                break
    return program, found


def causes(program):
    """The actions and effects of a program; an effect is named as the action it resembles."""
    return {name for step, params in program["steps"] for name in (step, params.get("effect"))
            if name not in (None, "nothing")}


def covers(known, program, found):
    """Whether program holds what made a known minimal one fail, and fails the same way."""
    minimal, minimal_found = known
    return kind(minimal_found) == kind(found) and causes(minimal) <= causes(program)


def report(seed, index, program, found):
    print("==== hostile: seed %s, program %d: %s" % (seed, index, found))
    print("---- minimal program, a standalone script (PYTHONPATH: an installation tree):")
    print(generator.render(program, prune=True))
    print("---- as a regression row:")
    print(json.dumps({"setup": program["setup"], "readers": program["readers"],
                      "steps": program["steps"]}))
    sys.stdout.flush()


def search(builds, seed, programs, seconds, jobs, shrink_limit):
    deadline = time.monotonic() + seconds if seconds else None
    passed, failed, minimal, shrunk = 0, 0, [], 0
    indices = iter(range(programs)) if programs else itertools.count()
    index_of = {}
    with concurrent.futures.ThreadPoolExecutor(max(1, jobs // 2)) as pool:
        running = set()
        while True:
            while len(running) < max(1, jobs // 2) and not (deadline and time.monotonic() > deadline):
                index = next(indices, None)
                if index is None:
                    break
                program = generator.program(seed, index)
                future = pool.submit(builds.compare, program)
                index_of[future] = (index, program)
                running.add(future)
            if not running:
                break
            done, running = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in sorted(done, key=lambda f: index_of[f][0]):
                index, program = index_of.pop(future)
                found = future.result()
                if not found:
                    passed += 1
                    continue
                failed += 1
                if any(covers(known, program, found) for known in minimal) or shrunk >= shrink_limit:
                    print("hostile: seed %s, program %d fails too (%s)" % (
                        seed, index, found.splitlines()[0]))
                    continue
                shrunk += 1
                small, small_found = shrink(builds, program, found)
                if any(causes(known) == causes(small) for known, _ in minimal):
                    print("hostile: seed %s, program %d shrinks to a program shown before" % (
                        seed, index))
                    continue
                minimal.append((small, small_found))
                report(seed, index, small, small_found)
    print("hostile: %d passed, %d failed" % (passed, failed))
    return failed


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    arguments.add_argument("--fast")
    arguments.add_argument("--plain")
    arguments.add_argument("--seed", default="0")
    arguments.add_argument("--programs", type=int, default=300)
    arguments.add_argument("--seconds", type=float, help="search until then; no count with 0")
    arguments.add_argument("--jobs", type=int, default=2, help="processes at once")
    arguments.add_argument("--shrink", type=int, default=16,
                           help="how many failing programs to shrink; the rest are only counted")
    arguments.add_argument("--show", nargs=2, metavar=("SEED", "INDEX"),
                           help="print that program as a script and stop")
    options = arguments.parse_args(argv)
    if options.show:
        print(generator.render(generator.program(options.show[0], int(options.show[1]))))
        return 0
    if not (options.fast and options.plain):
        arguments.error("--fast and --plain name the two extensions")
    with tempfile.TemporaryDirectory(prefix="hostile-") as directory:
        builds = Builds(os.path.abspath(options.fast), os.path.abspath(options.plain), directory)
        programs = options.programs if not options.seconds else 0
        failed = search(builds, options.seed, programs, options.seconds, options.jobs,
                        options.shrink)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
