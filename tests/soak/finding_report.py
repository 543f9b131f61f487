"""The file that keeps everything needed to see and replay a dialogue with findings."""

from __future__ import annotations

import json
from pathlib import Path

from dialogue import DialogueRecord


def write_finding_report(directory: Path, seed: str, index: int, replay: str, keys: list[dict],
                         before: list[dict], after: list[dict], record: DialogueRecord,
                         findings: list[str]) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"soak-{seed}-{index}.txt"
    sections = [
        f"seed {seed}, dialogue {index}",
        f"replay: {replay}",
        "findings:\n" + "\n".join(f"  - {finding}" for finding in findings),
        f"exit status: {record.exit_status}, echo on at the end: {record.echo_on}, ending: {record.ending}",
    ]
    if record.hang:
        sections.append("the program when it stopped answering:\n" + record.hang)
    sections += [
        "keys as added:\n" + json.dumps(keys, indent=1, ensure_ascii=False),
        "keys before the dialogue:\n" + json.dumps(before, indent=1, ensure_ascii=False),
        "keys after the dialogue:\n" + json.dumps(after, indent=1, ensure_ascii=False),
        "inputs:\n" + "\n".join(f"  {number}. {typed}" for number, typed in enumerate(record.inputs, 1)),
        "transcript:\n" + record.transcript,
    ]
    path.write_text("\n\n".join(sections) + "\n")
    return path
