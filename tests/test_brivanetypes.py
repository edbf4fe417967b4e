import enum

import pytest

import lumora.mod.tradeapi.sdk.common.brivanetypes as bt
from lumora.mod.tradeapi.sdk.common.brivanetypes import PacketType


def test_members_values_and_order():
    assert issubclass(PacketType, enum.Enum)
    assert [(m.name, m.value) for m in PacketType] == [("Request", 1), ("Response", 2), ("Push", 4)]
    assert PacketType.__module__ == bt.__name__ and PacketType.__qualname__ == "PacketType"
    assert {PacketType.Request: "r"}[PacketType(1)] == "r"
    assert PacketType.Request != 1


@pytest.mark.parametrize("number, member", [(1, "Request"), (2, "Response"), (4, "Push")])
def test_conversion_from_numbers(number, member):
    assert PacketType(number) is getattr(PacketType, member)


@pytest.mark.parametrize("number", [0, 3, 5, 8, -1])
def test_other_numbers_fail(number):
    with pytest.raises(ValueError):
        PacketType(number)


def test_module_defines_nothing_else():
    public = {k for k in vars(bt) if not k.startswith("__")}
    assert public == {"Enum", "PacketType"}
