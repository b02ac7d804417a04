# SPDX-License-Identifier: MIT
"""DirectML adapter names: normalising, the three classes, the basic render
driver, and the adapter choice. One table for the classification; the text
rules follow the interpreter's str and re (Unicode case, spaces and digits)."""
import hwpicker
import pytest

N, D, I = hwpicker.ADAPTER_NVIDIA, hwpicker.ADAPTER_DEDICATED, hwpicker.ADAPTER_INTEGRATED
BASIC = "Microsoft Basic Render Driver"

ADAPTERS = [
    # name, class, basic render driver
    # NVIDIA comes first, whatever else the name says
    ("NVIDIA GeForce RTX 4070", N, False),
    ("NVIDIA RTX A2000", N, False),
    ("nVidia Radeon RX", N, False),
    # dedicated AMD cards
    ("AMD Radeon RX 7900 XTX", D, False),
    ("AMD Radeon(TM) RX 6600", D, False),
    ("AMD Radeon Pro W6800", D, False),
    ("AMD FirePro W7100", D, False),
    ("Radeon RX Vega 64", D, False),  # no "graphics" after the number
    ("AMD  Radeon\tRX\u00a0580", D, False),  # any white space run is one blank
    # processor graphics of AMD: the Vega test comes before the markers
    ("AMD Radeon(TM) Graphics", I, False),
    ("AMD Radeon(TM) Vega 8 Graphics", I, False),
    ("AMD Radeon(TM) RX Vega 11 Graphics", I, False),
    ("AMD Radeon RX Vega \u0661\u0661 Graphics", I, False),  # \d is any Unicode digit
    ("AMD Radeon RX Vega 11 Graphicsx", D, False),  # no word end after graphics
    ("AMD Radeon RX SuperVega 11 Graphics", D, False),  # no word start before vega
    # Intel Arc: the model letter a or b, and no letter a to z right after it
    ("Intel(R) Arc(TM) A770 Graphics", D, False),
    ("Intel(R) Arc(TM) B580 Graphics", D, False),
    ("Intel Arc A", D, False),
    ("Arc A-Series", D, False),  # a hyphen is no letter
    ("Intel Arc A\u00e9", D, False),  # only a to z count as a letter after the model letter
    ("Intel(R) Arc(TM) Graphics", I, False),
    ("Intel Arc Alchemist", I, False),
    ("Intel Arc C770", I, False),
    ("Intel Search A770", I, False),  # "arc" must start a word
    ("Intel Arc\u00a0A770", D, False),
    ("Intel Arc  A770", D, False),
    ("Intel(r)Arc(tm)A770", D, False),  # each mark becomes a blank: "intel arc a770"
    # other integrated graphics and the basic render driver
    ("Intel(R) Iris(R) Xe Graphics", I, False),
    ("Intel(R) UHD Graphics 770", I, False),
    (BASIC, I, True),
    ("Microsoft\x00Basic Render Driver", I, True),
    ("  MICROSOFT   BASIC  ", I, True),
    ("Microsoft Basic\u2122 Render Driver", I, True),
    ("", I, False),
    (None, I, False),
    # trade mark characters other than (tm) and (r) stay
    ("AMD Radeon\u2122 RX 6600", I, False),
    ("Intel\u00ae Arc\u2122 A770", I, False),
    # Unicode lower-casing: the Kelvin sign lower-cases to k, the dotted I does not to i
    ("Intel Arc A770 \u212a", D, False),
    ("\u0130ntel Arc B580", D, False),
    ("NV\u0130DIA GeForce", I, False),
]


@pytest.mark.parametrize("name, klass, basic", ADAPTERS)
def test_classification(name, klass, basic):
    assert hwpicker.classify_adapter(name) == klass
    assert hwpicker.is_basic_adapter(name) is basic


@pytest.mark.parametrize("name, normalized", [
    ("Intel(R) Arc(TM) A770 Graphics", "intel arc a770 graphics"),
    ("AMD Radeon(TM) RX 6600", "amd radeon rx 6600"),
    ("Intel(r)Arc(tm)A770", "intel arc a770"),
    ("Microsoft\x00Basic\x00\x00Render Driver\x00\x00", "microsoft basic render driver"),
    ("  A\u2003\u3000B\n", "a b"),
    ("(TM)(R)(C)", "(c)"),
    ("(t m)", "(t m)"),
])
def test_normalize(name, normalized):
    assert hwpicker._normalize_adapter(name) == normalized


@pytest.mark.parametrize("names, explicit, index", [
    (["Intel(R) UHD Graphics 770", "AMD Radeon RX 580"], True, 1),
    (["Intel(R) UHD Graphics 770", "AMD Radeon RX 580"], False, 1),
    (["NVIDIA GeForce GTX 1060", BASIC], True, 0),  # DirectML can drive an NVIDIA card as a fallback
    (["NVIDIA GeForce GTX 1060", BASIC], False, None),
    ([BASIC, "Intel(R) Iris(R) Xe Graphics"], True, 1),
    ([BASIC, "Intel(R) Iris(R) Xe Graphics"], False, None),
    ([BASIC], True, None),
    ([BASIC], False, None),
    ([], True, None),
    ([], False, None),
    (["AMD Radeon(TM) Graphics", "Intel Arc B580", "AMD Radeon RX 7900 XTX"], True, 1),  # first dedicated wins
])
def test_choice(names, explicit, index):
    assert hwpicker.choose_directml_adapter(names, explicit=explicit) == index


def test_choice_stops_at_the_first_hit(monkeypatch):
    seen = []
    monkeypatch.setattr(hwpicker, "classify_adapter", lambda name: seen.append(name) or D)
    assert hwpicker.choose_directml_adapter(["a", "b", "c"], explicit=False) == 0
    assert seen == ["a"]


def test_choice_needs_explicit_by_keyword():
    with pytest.raises(TypeError):
        hwpicker.choose_directml_adapter(["AMD Radeon RX 580"])
    with pytest.raises(TypeError):
        hwpicker.choose_directml_adapter(["AMD Radeon RX 580"], True)
    with pytest.raises(TypeError):
        hwpicker.choose_directml_adapter(5, explicit=True)
