#!/usr/bin/python3
"""Benchmarks plovrin-credman against fido2-token on simulated keys and writes the results page.

Each scenario runs one measuring script as the command of
scripts/with-simulated-keys, so that the keys are up before anything is
timed; the scripts leave their figures in JSON files, from which the page is
written.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True

import key_sets  # noqa: E402
import results_page  # noqa: E402
from massif_profile import heap_peak  # noqa: E402

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
RUNNER = REPO_ROOT / "scripts" / "with-simulated-keys"
PYTHON = "/usr/bin/python3"
DEMO_KEYS = REPO_ROOT / "tests" / "equipment" / "keys" / "demo.json"

# (maker's keys, PC/SC readers): 0 readers is a machine without a PC/SC service.
FIRST_SCREEN_SETS = ((0, 0), (0, 2), (1, 0), (3, 0), (8, 0))
# (relying parties, latency): the last one shows what the host's side costs.
LISTING_SETS = ((1, True), (10, True), (50, True), (50, False))
MEMORY_RELYING_PARTIES = 50
# PIN lines of a paste gone wrong or a file fed to the prompt: 8 MiB and 100 MB.
LONG_PIN_LINES = (8 << 20, 100_000_000)


class Bench:
    def __init__(self, build_dir: Path, work_dir: Path, reuse: bool) -> None:
        self.reuse = reuse
        self.program = build_dir / "plovrin-credman"
        self.work_dir = work_dir
        self.environment = dict(os.environ, PLOVRIN_BUILD_DIR=str(build_dir), PYTHONDONTWRITEBYTECODE="1")

    def key_file(self, name: str, key_set: dict) -> Path:
        return key_sets.write_key_file(key_set, self.work_dir / "keys" / f"{name}.json")

    def measure(self, name: str, keys: Path, script: str, *arguments: str) -> dict:
        """Runs `script` beside the keys of `keys`; returns the figures it wrote."""
        out = self.work_dir / f"{name}.json"
        if self.reuse:
            return json.loads(out.read_text())
        out.unlink(missing_ok=True)
        print(f"bench: {name}", file=sys.stderr, flush=True)
        subprocess.run([str(RUNNER), str(keys), "--", PYTHON, str(BENCH_DIR / script),
                        "--program", str(self.program), *arguments, "--out", str(out)],
                       env=self.environment, check=True)
        return json.loads(out.read_text())

    def first_screen(self, runs: int) -> list[dict]:
        results = []
        for keys, readers in FIRST_SCREEN_SETS:
            name = f"attached-{keys}-readers-{readers}"
            key_file = self.key_file(name, key_sets.attached_keys(keys, readers))
            result = self.measure(f"first-screen-{keys}-{readers}", key_file, "measure_first_screen.py",
                                  "--keys", str(keys), "--runs", str(runs))
            results.append(dict(result, readers=readers))
        return results

    def unanswering(self, runs: int) -> dict:
        """The first screen beside keys that never finish answering, and one that does."""
        key_file = self.key_file("unanswering", key_sets.unanswering_keys())
        return self.measure("first-screen-unanswering", key_file, "measure_first_screen.py",
                            "--keys", "1", "--runs", str(runs))

    def listing(self, runs: int) -> list[dict]:
        results = []
        for count, latency in LISTING_SETS:
            name = f"relying-parties-{count}" + ("" if latency else "-no-latency")
            keys = self.key_file(name, key_sets.key_with_relying_parties(count, latency))
            result = self.measure(f"listing-{name}", keys, "measure_listing.py",
                                  "--relying-parties", str(count),
                                  "--credentials", str(count * key_sets.CREDENTIALS_PER_RELYING_PARTY),
                                  "--runs", str(runs))
            results.append(dict(result, latency=latency))
        return results

    def memory(self) -> list[dict]:
        key_files = {
            "demo (`tests/equipment/keys/demo.json`: a HID key, a PC/SC token, a foreign key)": DEMO_KEYS,
            f"one key, {MEMORY_RELYING_PARTIES} relying parties": self.key_file(
                f"relying-parties-{MEMORY_RELYING_PARTIES}", key_sets.key_with_relying_parties(MEMORY_RELYING_PARTIES)),
        }
        results = []
        for index, (name, keys) in enumerate(key_files.items()):
            result = self.measure(f"memory-{index}", keys, "measure_memory.py")
            profile = self.work_dir / f"massif-{index}.out"
            self.measure(f"memory-{index}-massif", keys, "measure_memory.py", "--massif", str(profile))
            results.append(dict(result, name=name, heapPeak=heap_peak(profile)))
        return results


    def long_pin_lines(self, runs: int) -> dict:
        """A dialogue with a PIN line of each length of LONG_PIN_LINES, against the same without."""
        keys = self.key_file("attached-1-readers-0", key_sets.attached_keys(1))
        return self.measure("long-pin-lines", keys, "measure_long_pin_line.py", "--runs", str(runs),
                            *(f"--line-bytes={length}" for length in LONG_PIN_LINES))


def _command_output(*command: str) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()


def _build_type(build_dir: Path) -> str:
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1] or "(none)"
    return "(none)"


def _cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def machine_context(build_dir: Path) -> dict:
    return {
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
        "buildDir": os.path.relpath(build_dir, REPO_ROOT),
        "buildType": _build_type(build_dir),
        "cpu": _cpu_model(),
        "cores": os.cpu_count(),
        "load": " ".join(f"{value:.2f}" for value in os.getloadavg()),
        "kernel": platform.release(),
        "libfido2": _command_output("dpkg-query", "-W", "-f=${Version}", "libfido2-1"),
        "fido2Tools": _command_output("dpkg-query", "-W", "-f=${Version}", "fido2-tools"),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--first-screen-runs", type=int, default=11)
    parser.add_argument("--listing-runs", type=int, default=5)
    parser.add_argument("--unanswering-runs", type=int, default=3)
    parser.add_argument("--long-line-runs", type=int, default=3)
    parser.add_argument("--output", type=Path, default=BENCH_DIR / "results.md")
    parser.add_argument("--reuse", action="store_true",
                        help="measure nothing: write the page from the figures of the last run")
    arguments = parser.parse_args()

    build_dir = arguments.build_dir.resolve()
    work_dir = build_dir / "bench"
    bench = Bench(build_dir, work_dir, arguments.reuse)
    context_file = work_dir / "context.json"
    if not arguments.reuse:
        work_dir.mkdir(parents=True, exist_ok=True)
        context_file.write_text(json.dumps(machine_context(build_dir), indent=1))
    context = json.loads(context_file.read_text())
    first_screen = bench.first_screen(arguments.first_screen_runs)
    unanswering = bench.unanswering(arguments.unanswering_runs)
    listing = bench.listing(arguments.listing_runs)
    memory = bench.memory()
    long_lines = bench.long_pin_lines(arguments.long_line_runs)
    arguments.output.write_text(results_page.render(context, first_screen, unanswering, listing, memory,
                                                    long_lines))
    print(f"bench: wrote {arguments.output}", file=sys.stderr)


if __name__ == "__main__":
    main()
