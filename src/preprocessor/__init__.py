"""The package of the settings module proc_conf, its command line and its Spark properties."""

# Type checkers take TYPE_CHECKING for true and so never see the hook below, which would make
# them take any name of the package for one that exists.
TYPE_CHECKING = False

if not TYPE_CHECKING:
    def __getattr__(name):
        # Reached for proc_conf only while it is not imported, as `from src.preprocessor import
        # proc_conf` asks before importing it. Where no file of it loads here, say which
        # interpreter it was built for: the import system would say only that it is missing.
        if name == "proc_conf" and not _has_extension():
            from .builds import missing_extension

            message = missing_extension()
            if message is not None:
                raise ImportError(message, name=f"{__name__}.{name}")
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def _has_extension():
        # _imp holds the suffixes importlib.machinery gives and is loaded at startup, which
        # importlib.machinery is not: a correct build's import stays as it was.
        import _imp
        import os

        return any(os.path.isfile(os.path.join(directory, "proc_conf" + suffix))
                   for directory in __path__ for suffix in _imp.extension_suffixes())
