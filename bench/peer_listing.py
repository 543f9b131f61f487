"""The peer's credential listing: fido2-token -L -r, then -L -k for every relying party.

fido2-token reads the PIN from the terminal, once per call.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Sequence

from terminal_child import ExitReport, TerminalChild

FIDO2_TOKEN = "fido2-token"
PIN_PROMPT = r"Enter PIN for "

# "00: <rp id hash> <rp id>" and "00: <credential id> <display name> <user id> es256 <protection>"
_RELYING_PARTY_LINE = re.compile(r"^\d+: \S+ (\S+)$", re.MULTILINE)
_CREDENTIAL_LINE = re.compile(r"^\d+: .* es256 \S+$", re.MULTILINE)


@dataclass(frozen=True)
class PeerCall:
    seconds: float          # from the spawn to the exit of the process
    cpu_seconds: float
    output: str


@dataclass(frozen=True)
class PeerListing:
    seconds: float          # the calls' times added up
    cpu_seconds: float
    calls: int
    relying_parties: int
    credentials: int


def run_fido2_token(arguments: Sequence[str], pin: str) -> PeerCall:
    with TerminalChild([FIDO2_TOKEN, *arguments]) as child:
        child.expect(PIN_PROMPT)
        child.send_line(pin)
        report: ExitReport = child.wait_exit()
        output = child.final_output
    if report.status != 0:
        raise RuntimeError(f"{FIDO2_TOKEN} {' '.join(arguments)} failed ({report.status}):\n{output}")
    return PeerCall(report.seconds - child.started, report.cpu_seconds, output)


def list_credentials(node: str, pin: str) -> PeerListing:
    relying_parties_call = run_fido2_token(["-L", "-r", node], pin)
    calls = [relying_parties_call]
    relying_parties = _RELYING_PARTY_LINE.findall(relying_parties_call.output)
    credentials = 0
    for relying_party in relying_parties:
        call = run_fido2_token(["-L", "-k", relying_party, node], pin)
        credentials += len(_CREDENTIAL_LINE.findall(call.output))
        calls.append(call)
    return PeerListing(sum(call.seconds for call in calls), sum(call.cpu_seconds for call in calls),
                       len(calls), len(relying_parties), credentials)
