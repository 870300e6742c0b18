"""The readers reuse what they looked up only while it cannot have changed: the binding of g_cfg
and of DataType, the members of DataType, and `get` fetched the way a method call fetches it.
Each test makes one call first, so that anything reused is in place, then changes the world."""
import builtins
import enum
import gc
import types
import weakref

import pytest


def answering(text):
    return types.SimpleNamespace(get=lambda section, key: text)


@pytest.fixture
def echo(proc_conf, bind_config):
    """The module with a g_cfg whose get answers with the key it was asked for."""
    bind_config("")
    proc_conf.g_cfg = types.SimpleNamespace(get=lambda section, key: key)
    return proc_conf


# ---- g_cfg ------------------------------------------------------------------------------------

REBINDINGS = {
    "attribute": lambda module, value: setattr(module, "g_cfg", value),
    "item": lambda module, value: module.__dict__.__setitem__("g_cfg", value),
    "update": lambda module, value: module.__dict__.update(g_cfg=value),
}


@pytest.mark.parametrize("rebind", REBINDINGS.values(), ids=REBINDINGS)
def test_rebinding_g_cfg_is_seen_by_the_next_call(echo, rebind):
    assert echo.get_database() == "database"
    rebind(echo, answering("rebound"))
    assert echo.get_database() == "rebound"
    assert echo.get_query_log_timestamp() == ("rebound", "rebound")


def test_removing_g_cfg_is_seen_by_the_next_call(echo, monkeypatch):
    assert echo.get_database() == "database"
    del echo.g_cfg
    with pytest.raises(NameError, match="'g_cfg'"):
        echo.get_database()
    monkeypatch.setattr(builtins, "g_cfg", answering("built in"), raising=False)
    assert echo.get_database() == "built in"
    echo.g_cfg = answering("bound again")
    assert echo.get_database() == "bound again"


class Parser:
    def get(self, section, key):
        return "parser"


def test_nothing_read_outlives_the_call(echo):
    """What the readers keep for later holds no reference: a replaced parser or enumeration
    goes away as soon as nothing else holds it."""
    echo.g_cfg = Parser()
    echo.DataType = type("Selection", (), {"Q": "q", "MV": "mv", "Q_MV": "q_mv"})
    assert echo.get_result_path("mv") == "parser"
    parser, enumeration = weakref.ref(echo.g_cfg), weakref.ref(echo.DataType)
    echo.g_cfg = answering("new")
    echo.DataType = enum.Enum("DataType", [("Q", 0), ("MV", 1), ("Q_MV", 2)])
    gc.collect()
    assert parser() is None and enumeration() is None
    assert echo.get_result_path(echo.DataType.MV) == "new"


class Found:
    """Offers get in every way attribute lookup can find it."""

    def method(self, section, key):
        return "method"

    static = staticmethod(lambda section, key: "static")
    klass = classmethod(lambda cls, section, key: "class")
    attribute = property(lambda self: lambda section, key: "property")


def shadowed():
    owner = type("Owner", (), {"get": Found.method})()
    owner.get = lambda section, key: "instance"
    return owner


def hooked():
    return type("Hooked", (), {"__getattr__": lambda self, name: lambda s, k: "hook"})()


GETTERS = {
    "method": (lambda: type("Owner", (), {"get": Found.method})(), "method"),
    "shadowed by the instance": (shadowed, "instance"),
    "staticmethod": (lambda: type("Owner", (), {"get": vars(Found)["static"]})(), "static"),
    "classmethod": (lambda: type("Owner", (), {"get": vars(Found)["klass"]})(), "class"),
    "property": (lambda: type("Owner", (), {"get": vars(Found)["attribute"]})(), "property"),
    "__getattr__": (hooked, "hook"),
    # A native method descriptor, called unbound: dict.get(g_cfg, section, key) gives the key.
    "native method": (dict, "database"),
}


@pytest.mark.parametrize("make, expected", GETTERS.values(), ids=GETTERS)
def test_get_found_however_the_object_offers_it(echo, make, expected):
    echo.g_cfg = make()
    assert echo.get_database() == expected
    assert echo.get_database() == expected


def test_a_method_replaced_on_the_class_is_seen(echo):
    Owner = type("Owner", (), {"get": Found.method})
    echo.g_cfg = Owner()
    assert echo.get_database() == "method"
    Owner.get = lambda self, section, key: "replaced"
    assert echo.get_database() == "replaced"


# ---- Members of DataType ----------------------------------------------------------------------

def test_member_rebound_on_the_enumeration(echo):
    echo.DataType = enum.Enum("DataType", [("Q", 0), ("MV", 1), ("Q_MV", 2)])
    old = echo.DataType.MV
    assert echo.get_result_path(old) == "mv_csv"
    replacement = object()
    type.__setattr__(echo.DataType, "MV", replacement)  # past the enumeration's own guard
    assert echo.get_result_path(replacement) == "mv_csv"
    assert echo.get_result_path(old) == ""


def test_members_follow_the_class_and_its_bases(echo):
    Base = type("Base", (), {"MV": "mv"})
    echo.DataType = type("Selection", (Base,), {"Q": "q", "Q_MV": "q_mv"})
    assert echo.get_result_path("mv") == "mv_csv"
    Base.MV = "changed in the base"
    assert echo.get_result_path("changed in the base") == "mv_csv"
    echo.DataType.MV = "changed in the class"
    assert echo.get_result_path("changed in the class") == "mv_csv"
    del echo.DataType.MV
    assert echo.get_result_path("changed in the base") == "mv_csv"


def test_members_follow_the_metatype(echo):
    Meta = type("Meta", (type,), {})
    echo.DataType = Meta("Selection", (), {"Q": "q", "MV": "mv", "Q_MV": "q_mv"})
    assert echo.get_result_path("mv") == "mv_csv"
    Meta.MV = property(lambda cls: "from the metatype")
    assert echo.get_result_path("from the metatype") == "mv_csv"
    del Meta.MV
    assert echo.get_result_path("mv") == "mv_csv"
    Meta.__getattribute__ = lambda cls, name: "hooked " + name
    assert echo.get_result_path("hooked MV") == "mv_csv"
    assert echo.get_result_path("mv") == ""


def test_a_hook_of_the_metatype_runs_at_every_read(echo):
    reads = []

    def getattribute(cls, name):
        reads.append(name)
        return type.__getattribute__(cls, name)

    Meta = type("Meta", (type,), {"__getattribute__": getattribute})
    echo.DataType = Meta("Selection", (), {"Q": "q", "MV": "mv", "Q_MV": "q_mv"})
    for _ in range(2):
        assert echo.get_result_path("mv") == "mv_csv"
    assert reads == ["Q", "MV", "Q", "MV"]


def test_a_member_whose_type_becomes_a_descriptor(echo):
    Member = type("Member", (), {})
    member = Member()
    echo.DataType = type("Selection", (), {"Q": object(), "MV": member, "Q_MV": object()})
    assert echo.get_result_path(member) == "mv_csv"
    Member.__get__ = lambda self, instance, owner: "described"
    assert echo.get_result_path("described") == "mv_csv"
    assert echo.get_result_path(member) == ""


def test_a_member_missing_after_a_call(echo):
    echo.DataType = type("Selection", (), {"Q": "q", "MV": "mv", "Q_MV": "q_mv"})
    assert echo.get_result_path("q_mv") == "q_mv_csv"
    del echo.DataType.Q_MV
    with pytest.raises(AttributeError, match="Q_MV"):
        echo.get_result_path("q_mv")
    assert echo.get_result_path("q") == "query_csv"
