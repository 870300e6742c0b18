"""What the tree of this package was built as: the project's version, and which interpreters its
extension was built for, with the line that says so when the running one is not among them (the
import system itself would only call the module missing).
"""
import importlib
import importlib.machinery
import importlib.util
import os
import re
import sys

MODULE = "src.preprocessor.proc_conf"
PACKAGE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(PACKAGE))
PROJECT = "proc_conf"
# A CPython extension's file name carries its interpreter: cpython-312, or cpython-313t where the
# interpreter is free-threaded.
TAGGED = re.compile(r"proc_conf\.cpython-(\d)(\d+)(t?)-[^/]*\.so")


def _version(found):
    major, minor, free_threaded = found.groups()
    return f"{major}.{minor}{free_threaded}", f"cp{major}{minor}{free_threaded}"


def running():
    """This interpreter's version and wheel tag, such as ("3.12", "cp312")."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        found = TAGGED.fullmatch("proc_conf" + suffix)
        if found:
            return _version(found)
    return "%d.%d" % sys.version_info[:2], "cp%d%d" % sys.version_info[:2]


def built_for(directory):
    """The versions and tags of the extensions in directory, oldest first."""
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    found = [match for match in map(TAGGED.fullmatch, names) if match]
    return [_version(match) for match in
            sorted(found, key=lambda match: (int(match.group(1)), int(match.group(2))))]


def missing_extension(directory=PACKAGE):
    """Why no extension of directory loads here, naming this interpreter and those it was built
    for; None where the import system can find one."""
    if importlib.util.find_spec(MODULE) is not None:
        return None
    root = os.path.dirname(os.path.dirname(directory))
    version, tag = running()
    remedy = (f"build it with `make build PYTHON=python{version}`, or use the {tag} wheel or "
              f"release archive")
    others = built_for(directory)
    if not others:
        return f"{root} holds no built extension; this is CPython {version} ({tag}): {remedy}"
    versions, tags = (", ".join(part) for part in zip(*others))
    return (f"{root} holds the extension for CPython {versions} ({tags}); this is CPython "
            f"{version} ({tag}): {remedy}")


def import_module():
    """The module, imported as ever; where no extension of it loads here, an ImportError that
    says why in one line."""
    try:
        return importlib.import_module(MODULE)
    except ModuleNotFoundError as error:
        message = missing_extension() if error.name == MODULE else None
        if message is None:
            raise
        raise ImportError(message, name=MODULE) from None


# ---- The project's version ---------------------------------------------------------------------
# pyproject.toml holds it; a wheel's metadata and an archive's MANIFEST are made from it.

def _installed(root):
    import importlib.metadata  # slow to import, and needed only here

    for distribution in importlib.metadata.distributions(path=[root]):
        if re.sub(r"[-_.]+", "_", distribution.metadata["Name"] or "").lower() == PROJECT:
            return distribution.version
    return None


def _archived(root):
    """The first line of an archive's MANIFEST: proc_conf <version>."""
    try:
        with open(os.path.join(root, "MANIFEST"), encoding="utf-8") as stream:
            name, _, version = stream.readline().strip().partition(" ")
    except OSError:
        return None
    return version if name == PROJECT and version else None


def _cloned(root):
    """The version line of pyproject.toml's [project], read without a TOML parser, which 3.9 and
    3.10 lack."""
    section = None
    try:
        with open(os.path.join(root, "pyproject.toml"), encoding="utf-8") as stream:
            for line in stream:
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[project]":
                    found = re.fullmatch(r'version\s*=\s*"([^"]+)"', line)
                    if found:
                        return found.group(1)
    except OSError:
        pass
    return None


def project_version(root=ROOT):
    """The version of the tree at root, from its installed metadata, its MANIFEST or its
    pyproject.toml; None where it has none of them."""
    for source in (_installed, _archived, _cloned):
        version = source(root)
        if version:
            return version
    return None
