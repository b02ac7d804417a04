# SPDX-License-Identifier: MIT
# The .deb as a Debian developer reviews it: lintian finds no error (what
# stays is overridden in the package with its reason), no ELF file carries
# debug information or the compilers' .comment, Installed-Size is what the
# files take, the documents Debian asks for are there, the manual page names
# only settings the program reads, and nothing runs at install or removal
# that could touch a user's home.
import gzip
import re
import struct
import subprocess
from pathlib import Path

from build_tree import need

# The program and the worker's four modules: every ELF file the package holds.
ELF_FILES = {
    "usr/lib/trako-kovi/trako-kovi",
    *(f"usr/lib/trako-kovi/engine/worker/{m}.cpython-311-x86_64-linux-gnu.so"
      for m in ("unmixer", "hwpicker", "clearvoice", "gpushim")),
}


def section_names(data: bytes) -> list[str]:
    """The section names of a 64-bit little-endian ELF file."""
    assert data[4:6] == b"\x02\x01", "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [data[shoff + i * shentsize:shoff + (i + 1) * shentsize] for i in range(shnum)]
    strings_at, = struct.unpack_from("<Q", headers[shstrndx], 0x18)
    names = []
    for header in headers:
        name_at, = struct.unpack_from("<I", header, 0)
        start = strings_at + name_at
        names.append(data[start:data.index(b"\0", start)].decode())
    return names


def unpacked(deb: Path, into: Path) -> Path:
    subprocess.run(["dpkg-deb", "-x", str(deb), str(into)], check=True)
    return into


def field(deb: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_lintian_finds_no_error(deb, capsys):
    need("lintian")
    r = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--display-experimental",
                        "--display-level", "+pedantic", "--show-overrides", str(deb)],
                       capture_output=True, text=True, timeout=300)
    tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:", "X:", "O:")]
    with capsys.disabled():
        print(f"\nlintian on {deb.name}:\n" + "\n".join(tags))
    assert [line for line in tags if line.startswith("E:")] == [], r.stdout
    assert [line for line in tags if "binary-has-unneeded-section" in line] == []
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_programs_are_stripped_and_the_size_is_what_the_files_take(deb, tmp_path, capsys):
    root = unpacked(deb, tmp_path / "root")
    elf = {}
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink() and path.read_bytes()[:4] == b"\x7fELF":
            elf[str(path.relative_to(root))] = section_names(path.read_bytes())
    assert set(elf) == ELF_FILES
    debug = {name: [s for s in sections if s.startswith((".debug", ".zdebug")) or s in (".symtab", ".comment")]
             for name, sections in elf.items()}
    assert debug == {name: [] for name in ELF_FILES}

    files = [p for p in root.rglob("*") if p.is_file() and not p.is_symlink()]
    taken_kib = sum(p.stat().st_size for p in files) / 1024
    installed_kib = int(field(deb, "Installed-Size"))
    with capsys.disabled():
        print(f"\n{deb.name}: {deb.stat().st_size / 1e6:.2f} MB to download, Installed-Size {installed_kib} KiB, "
              f"files {taken_kib:.0f} KiB")
    assert abs(installed_kib - taken_kib) <= 0.05 * taken_kib


def test_the_documents_are_there_and_nothing_runs_at_install(deb, tmp_path):
    root = unpacked(deb, tmp_path / "root")
    doc = root / "usr/share/doc/trako-kovi"
    assert sorted(p.name for p in doc.iterdir()) == ["changelog.Debian.gz", "copyright"]
    changelog = gzip.decompress((doc / "changelog.Debian.gz").read_bytes()).decode()
    assert changelog.startswith(f"trako-kovi ({field(deb, 'Version')}) ")
    copyright_text = (doc / "copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    for licence in ("Expat", "OFL-1.1", "BSD-3-clause"):
        assert f"\nLicense: {licence}\n " in copyright_text, licence
    assert (root / "usr/share/man/man1/trako-kovi.1.gz").is_file()
    assert field(deb, "Recommends") == "pciutils, desktop-file-utils"
    # No empty folder: every folder holds a file somewhere below it.
    assert [str(p) for p in root.rglob("*") if p.is_dir() and not any(q.is_file() for q in p.rglob("*"))] == []
    # Only the control file and the checksums: no maintainer script.
    members = subprocess.run(f"dpkg-deb --ctrl-tarfile '{deb}' | tar -t", shell=True, capture_output=True,
                             text=True, check=True).stdout.split()
    assert sorted(m for m in members if m != "./") == ["./control", "./md5sums"]


def test_the_manual_page_names_only_settings_the_program_reads(deb, tmp_path):
    root = unpacked(deb, tmp_path / "root")
    page = gzip.decompress((root / "usr/share/man/man1/trako-kovi.1.gz").read_bytes()).decode()
    environment = page.split("\n.SH ENVIRONMENT\n")[1].split("\n.SH ")[0]
    names = re.findall(r"^\.TP\n\.B (\S+)$", environment, re.M)
    assert "XDG_DATA_HOME" in names and "XDG_CONFIG_HOME" in names and "TRAKO_KOVI_HOME" in names, names
    program = (root / "usr/lib/trako-kovi/trako-kovi").read_bytes()
    assert [name for name in names if b"\0" + name.encode() + b"\0" not in program] == []
