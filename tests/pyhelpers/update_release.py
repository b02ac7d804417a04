# SPDX-License-Identifier: MIT
"""A release for the self-updater: minisign keys made with the CLI, a ZIP
archive whose program says which version runs, its signature, and the web
service's stand-in offering it as the release manifest."""
import base64
import json
import shutil
import signal
import subprocess
import sys
import zipfile
from pathlib import Path

SERVICE = Path(__file__).resolve().parents[1] / "fixtures" / "service" / "service_standin.py"
NEW_VERSION = "0.3.0"
# The new release's program: it says which version runs and with what.
NEW_PROGRAM = """#!/bin/sh
printf '%s\\n' "$(cat "$(dirname "$0")/share/trako-kovi/VERSION")" "$@" > "$(dirname "$0")/restarted.txt"
"""


def make_keys(folder: Path) -> Path:
    folder.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(folder / "key.pub"), "-s", str(folder / "key.sec")],
                   check=True, capture_output=True)
    return folder


def public_key(keys: Path) -> str:
    """The key as the updater takes it: the public-key file in base64."""
    return base64.b64encode((keys / "key.pub").read_bytes()).decode()


def sign(keys: Path, path: Path) -> str:
    subprocess.run(["minisign", "-S", "-s", str(keys / "key.sec"), "-m", str(path), "-x", f"{path}.minisig"],
                   check=True, capture_output=True)
    return base64.b64encode(Path(f"{path}.minisig").read_bytes()).decode()


def make_archive(path: Path, version: str):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        program = zipfile.ZipInfo("trako-kovi")
        program.external_attr = 0o100755 << 16
        z.writestr(program, NEW_PROGRAM)
        data = zipfile.ZipInfo("share/trako-kovi/VERSION")
        data.external_attr = 0o100644 << 16
        z.writestr(data, version + "\n")


class UpdateService:
    """The stand-in on 127.0.0.1; `offer` makes a release its manifest's."""

    def __init__(self, folder: Path):
        self.dir = folder
        self.files = folder / "files"
        self.files.mkdir(parents=True)
        self.process = subprocess.Popen([sys.executable, str(SERVICE), "--dir", str(folder), "--files",
                                         str(self.files)], stdout=subprocess.PIPE, text=True)
        self.base = f"http://127.0.0.1:{int(self.process.stdout.readline().split()[1])}"

    def offer(self, version, archive: Path, signature: str):
        shutil.copy(archive, self.files / archive.name)
        manifest = {
            "version": version,
            "notes": "Mejoras",
            "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {
                "linux-x86_64": {"url": f"{self.base}/files/{archive.name}", "signature": signature},
                "darwin-aarch64": {"url": f"{self.base}/files/none", "signature": "x"},
            },
        }
        (self.dir / "replies.json").write_text(
            json.dumps({"/trako/app-update/latest.json": {"status": 200, "body": json.dumps(manifest)}}))

    def requests(self):
        """(method, path) of every request so far."""
        log = self.dir / "requests.jsonl"
        if not log.exists():
            return []
        lines = log.read_text().split("\n")[:-1]  # a line still being written is left for later
        return [(r["method"], r["path"]) for r in map(json.loads, lines)]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
