# SPDX-License-Identifier: MIT
"""Finding FFmpeg: the executable the application names in TRAKO_FFMPEG, else the search path."""
import os

import pytest


@pytest.fixture
def tools(tmp_path):
    """A search-path folder with an executable ffmpeg, and a plain file elsewhere."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    on_path = bin_dir / "ffmpeg"
    on_path.write_text("#!/bin/sh\n")
    on_path.chmod(0o755)
    named = tmp_path / "tools" / "ffmpeg-7"
    named.parent.mkdir()
    named.write_text("#!/bin/sh\n")
    named.chmod(0o755)
    return bin_dir, on_path, named


@pytest.mark.parametrize("value, expected", [
    ("{named}", "named"),
    ("  {named}\t", "named"),  # blanks around the value are stripped
    ("tools/ffmpeg-7", "path"),  # relative: ignored
    ("{tools}", "path"),  # a folder: ignored
    ("{tools}/missing", "path"),
    ("", "path"),
    (None, "path"),
])
def test_ffmpeg_path(unmixer, monkeypatch, tools, value, expected):
    bin_dir, on_path, named = tools
    monkeypatch.chdir(named.parent.parent)
    monkeypatch.setenv("PATH", str(bin_dir))
    if value is None:
        monkeypatch.delenv("TRAKO_FFMPEG", raising=False)
    else:
        monkeypatch.setenv("TRAKO_FFMPEG", value.format(named=named, tools=named.parent))
    assert unmixer.ffmpeg_path() == {"named": str(named), "path": str(on_path)}[expected]


def test_no_ffmpeg_anywhere(unmixer, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setenv("TRAKO_FFMPEG", "ffmpeg")
    assert unmixer.ffmpeg_path() is None


def test_which_or_none_wants_an_executable(unmixer, monkeypatch, tmp_path):
    (tmp_path / "tool").write_text("not executable")
    (tmp_path / "runnable").write_text("#!/bin/sh\n")
    (tmp_path / "runnable").chmod(0o755)
    monkeypatch.setenv("PATH", os.pathsep.join([str(tmp_path / "none"), str(tmp_path)]))
    assert unmixer.which_or_none("tool") is None
    assert unmixer.which_or_none("runnable") == str(tmp_path / "runnable")
