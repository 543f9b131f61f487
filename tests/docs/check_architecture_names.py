"""Every file, folder and name that ARCHITECTURE.md mentions in `code` exists in the repository.

A path (it holds a "/" or ends in a source suffix) must be a tracked file or folder, unless it is
the system's (absolute) or the build's (under build/); every other identifier in a `code` span must
occur as a whole word in a tracked source file. Prints what is
missing and exits 1; exits 0 when everything is found."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MAP = ROOT / "ARCHITECTURE.md"
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".py", ".in", ".json", ".txt", ".rules")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def tracked_files() -> list[str]:
    """The checkout's files; a copy of the tree without git's data (as the Debian 13 run makes)
    counts every file outside build/ and the hidden folders."""
    try:
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
        return [name for name in listed.decode().split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for folder, subfolders, names in os.walk(ROOT):
        relative = Path(folder).relative_to(ROOT)
        subfolders[:] = [name for name in subfolders
                         if not name.startswith(".") and not (relative == Path(".") and name.startswith("build"))]
        files.extend(str(relative / name) if relative != Path(".") else name for name in names)
    return files


def is_path(span: str) -> bool:
    return "/" in span or span.endswith(SOURCE_SUFFIXES + (".md",))


def path_exists(span: str, files: set[str], folders: set[str]) -> bool:
    path = span.rstrip("/")
    # "fido/pcsc_transport" names the pair of a header and its source.
    return (path in files or path in folders
            or any(path + suffix in files for suffix in (".h", ".cpp", ".c", ".py")))


def main() -> int:
    files = set(tracked_files())
    folders = {str(parent) for name in files for parent in Path(name).parents if str(parent) != "."}
    words: set[str] = set()
    for name in files:
        if name.endswith(SOURCE_SUFFIXES) or name.startswith("scripts/"):
            try:
                words.update(IDENTIFIER.findall((ROOT / name).read_text(errors="replace")))
            except OSError:
                continue

    missing = []
    for span in re.findall(r"`([^`\n]+)`", MAP.read_text()):
        if is_path(span) and " " not in span:
            if span.startswith(("/", "build/")):
                continue
            if not path_exists(span, files, folders):
                missing.append(f"path {span}")
            continue
        for name in IDENTIFIER.findall(span.removeprefix("-D")):
            if len(name) >= 3 and name not in words:
                missing.append(f"name {name} (in `{span}`)")
    for entry in missing:
        print(f"ARCHITECTURE.md mentions a missing {entry}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
