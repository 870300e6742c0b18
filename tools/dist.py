"""Packs the installation tree for the interpreter that runs this script into
dist/proc_conf-<version>-<python tag>-<platform>[-<site>].tar.gz:

    MANIFEST                    each file's SHA-256, the interpreter, the commit it came from and
                                the configuration's origin
    config/varnelo_config.cfg   the sample, or the file given with --config
    src/...                     the parent packages, the built extension, its stub and py.typed,
                                and the package's Python modules (the command line, checker,
                                report, binding of another file, Spark properties)

The configuration is checked first with `python -m src.preprocessor --check` inside the tree that
is about to ship; when a reader fails, the checker's report goes to stderr and nothing is packed.
The archive is reproducible: entries sorted, owners 0, times from SOURCE_DATE_EPOCH or else the
commit time, and a gzip header without a time or name, so the same commit gives the same bytes.

An archive whose configuration differs from the sample says so in its name: `-site-` and the
first 8 hex digits of the configuration's SHA-256, or the name given with --name.

    python tools/dist.py [--config PATH] [--name NAME] [--extension PATH] [--output DIR]
    python tools/dist.py --print-name [--config PATH] [--name NAME]
                                       prints the archive's file name and packs nothing
"""
import argparse
import gzip
import hashlib
import io
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

REPO = Path(__file__).resolve().parent.parent
PACKAGE = Path("src", "preprocessor")
CONFIG = Path("config", "varnelo_config.cfg")
EXTENSION_NAME = "proc_conf" + sysconfig.get_config_var("EXT_SUFFIX")
# What ships from src/ besides the extension: no C++ sources, build files or caches.
PACKAGE_PATTERNS = ["*.py", "*.pyi", "py.typed"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="tools/dist.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", type=Path, default=REPO / CONFIG,
                        help="the configuration to ship (default: the sample)")
    parser.add_argument("--extension", type=Path, default=REPO / PACKAGE / EXTENSION_NAME,
                        help="the built extension (default: the in-place build)")
    parser.add_argument("--name", type=site_name,
                        help="the site's name, which ends the archive's name")
    parser.add_argument("--output", type=Path, default=REPO / "dist",
                        help="directory that receives the archive")
    parser.add_argument("--print-name", action="store_true",
                        help="print the archive's file name and stop")
    return parser.parse_args(argv)


def site_name(text):
    # It becomes part of a file name that the version and tags are split from at '-'.
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._]*", text):
        raise argparse.ArgumentTypeError(
            f"{text!r}: a site's name is letters, digits, '.' and '_', starting with a letter "
            "or digit")
    return text


def project_version():
    with open(REPO / "pyproject.toml", "rb") as stream:
        return tomllib.load(stream)["project"]["version"]


def archive_name(config=REPO / CONFIG, name=None):
    """The sample's archive carries no site part; any other configuration's does."""
    python_tag = "cp%d%d" % sys.version_info[:2]
    platform_tag = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    if name is None and config.read_bytes() != (REPO / CONFIG).read_bytes():
        name = "site-" + sha256(config)[:8]
    site = "" if name is None else "-" + name
    return f"proc_conf-{project_version()}-{python_tag}-{platform_tag}{site}.tar.gz"


def config_origin(config):
    """The configuration's path, relative to the checkout where it lies inside it, so that the
    sample's archive names the same origin in every clone."""
    path = config.resolve()
    shown = path.relative_to(REPO) if path.is_relative_to(REPO) else path
    sample = " (the sample)" if path == (REPO / CONFIG).resolve() else ""
    return f"{shown}{sample}, sha256 {sha256(config)}"


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def source_date_epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH") or git("log", "-1", "--format=%ct"))


def build_origin():
    state = "with uncommitted changes" if git("status", "--porcelain") else "clean"
    return f"commit {git('rev-parse', 'HEAD')} ({state})"


def stage_tree(root, extension, config):
    """Copies what ships into root, laid out as it is installed."""
    for source in sorted((REPO / "src").rglob("*")):
        if any(source.match(pattern) for pattern in PACKAGE_PATTERNS):
            target = root / source.relative_to(REPO)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)
    shutil.copyfile(extension, root / PACKAGE / EXTENSION_NAME)
    (root / CONFIG).parent.mkdir()
    shutil.copyfile(config, root / CONFIG)


def check_config(root, config):
    """The checker's verdict on config, run by the staged module itself (-B: no bytecode lands
    in the tree); from there, a path relative to where the packing started names nothing."""
    return subprocess.run(
        [sys.executable, "-B", "-m", "src.preprocessor", "--check", "--config",
         str(config.resolve())],
        cwd=str(root), capture_output=True, text=True)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def manifest(root, files, config):
    lines = [
        f"proc_conf {project_version()}",
        f"interpreter: {platform.python_implementation()} {platform.python_version()} "
        f"({sysconfig.get_config_var('SOABI')})",
        f"build: {build_origin()}",
        f"configuration: {config_origin(config)}",
        "",
        *(f"{sha256(root / name)}  {name}" for name in files),
    ]
    return ("\n".join(lines) + "\n").encode("utf-8")


def tar_entry(name, mtime, size=0, directory=False, executable=False):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE if directory else tarfile.REGTYPE
    info.mode = 0o755 if directory or executable else 0o644
    info.size = size
    info.mtime = mtime
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def write_archive(target, root, manifest_bytes, mtime):
    """Writes the tree under root and the manifest as a reproducible tar.gz at target."""
    paths = sorted(path.relative_to(root).as_posix() for path in root.rglob("*"))
    with open(target, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        archive.addfile(tar_entry("MANIFEST", mtime, len(manifest_bytes)),
                        io.BytesIO(manifest_bytes))
        for name in paths:
            path = root / name
            if path.is_dir():
                archive.addfile(tar_entry(name, mtime, directory=True))
                continue
            info = tar_entry(name, mtime, path.stat().st_size, executable=name.endswith(".so"))
            with open(path, "rb") as stream:
                archive.addfile(info, stream)


def build(arguments):
    """Stages, checks and packs; returns the exit status."""
    inputs = [(arguments.extension, f"no built extension at {arguments.extension} (make build)"),
              (arguments.config, f"no configuration at {arguments.config}")]
    for path, missing in inputs:
        if not path.is_file():
            print(missing, file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory() as staging:
        root = Path(staging)
        stage_tree(root, arguments.extension, arguments.config)
        verdict = check_config(root, arguments.config)
        if verdict.returncode != 0:
            print(f"refusing to pack {arguments.config}:", file=sys.stderr)
            sys.stderr.write(verdict.stdout + verdict.stderr)
            return 1
        files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())
        arguments.output.mkdir(parents=True, exist_ok=True)
        target = arguments.output / archive_name(arguments.config, arguments.name)
        partial = target.with_name(target.name + ".partial")
        write_archive(partial, root, manifest(root, files, arguments.config),
                      source_date_epoch())
        partial.replace(target)
    print(target)
    return 0


def main(argv=None):
    arguments = parse_arguments(argv)
    if arguments.print_name:
        if not arguments.config.is_file():
            print(f"no configuration at {arguments.config}", file=sys.stderr)
            return 1
        print(archive_name(arguments.config, arguments.name))
        return 0
    return build(arguments)


if __name__ == "__main__":
    sys.exit(main())
