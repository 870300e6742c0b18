"""The build backend of pyproject.toml: scikit-build-core's on a supported interpreter, and on any
older one just enough metadata for pip to refuse the interpreter itself, by requires-python.

pip installs the build requirements before it can read requires-python from the metadata the
backend prepares, and no scikit-build-core release installs on those interpreters; so the
requirement carries a marker, and this file stands in for it there.
"""
import os
import sys

REQUIRES_PYTHON = (3, 9)

if sys.version_info >= REQUIRES_PYTHON:
    from scikit_build_core.build import *  # noqa: F401,F403
    from scikit_build_core.build import __all__  # noqa: F401
else:
    def _project():
        """Name, version and requires-python of pyproject.toml, read without a TOML parser, which
        these interpreters lack: each is one `key = "text"` line of [project]."""
        fields, section = {}, None
        with open("pyproject.toml", encoding="utf-8") as stream:
            for line in stream:
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[project]" and "=" in line:
                    key, _, value = (part.strip() for part in line.partition("="))
                    if value.startswith('"'):
                        fields[key] = value.strip('"')
        return fields

    def get_requires_for_build_wheel(config_settings=None):
        return []

    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        project = _project()
        name = "{}-{}.dist-info".format(project["name"], project["version"])
        os.mkdir(os.path.join(metadata_directory, name))
        with open(os.path.join(metadata_directory, name, "METADATA"), "w") as stream:
            stream.write("Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                         "Requires-Python: {requires-python}\n".format(**project))
        return name

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        raise SystemExit("proc_conf needs CPython {}.{} or later".format(*REQUIRES_PYTHON))

    get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel
    prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel
    build_sdist = build_editable = build_wheel
