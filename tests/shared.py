"""What the suite and its lane scripts share: results of the builtins' own subclasses, and an
attribute replaced for the length of a block."""
import contextlib


# A parser may hand back a subclass of the type a reader converts to, or of str.
class Text(str):
    pass


class Integer(int):
    pass


class Number(float):
    pass


@contextlib.contextmanager
def replaced_attribute(owner, name, value):
    """owner.name set to value, and set back afterwards (mock would delete what it added)."""
    original = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, original)
