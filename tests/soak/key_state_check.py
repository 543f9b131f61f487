"""The keys after a dialogue, against the keys before it and what the dialogue did.

Allowed: a credential the program reported deleted is gone; the retry counter
stands where the screens last showed it (the attempts left after a wrong PIN,
the full count after a right one), lowered by one at most for each wrong PIN
sent since whose outcome no screen showed, and restored to its full count if
a right one was (without such a record of the screens: lowered by one at most
for each wrong PIN typed, restored by a right one); a key may have
vanished (its fault, or its reader was taken out), and a token's slot may have
changed (its reader was moved). A key whose answer to a deletion can be lost
(loseAnswerOf) has deleted the credential though the program, which never got
the answer, reported a failure: a credential the right PIN was sent to delete
may be gone without a report. Anything else is a finding: a credential lost
without a report of its deletion, a reported deletion that did not happen, a
credential that appeared or changed, a PIN or any other property of the key
changed.
"""

from __future__ import annotations

from dialogue import KeyRecord
from key_choice import MAX_PIN_RETRIES, string_of

# What the dialogue may change; `plugged` changes when a key vanishes, `slot` when the readers are reordered.
CHANGEABLE = ("credentials", "pinRetries", "plugged", "slot")
# The values of loseAnswerOf that take the answer of a deletion.
DELETION_ANSWER_LOST = ("any", "credMgmt", "credMgmt.deleteCredential")


def check_key(name: str, before: dict, after: dict, record: KeyRecord) -> list[str]:
    """Findings for one key (`before` and `after` as the control interface's `state` gives them)."""
    findings = [f"{name}: {field} changed from {before.get(field)!r} to {after.get(field)!r}"
                for field in sorted(set(before) | set(after))
                if field not in CHANGEABLE and before.get(field) != after.get(field)]
    deletion_answer_lost = before.get("faults", {}).get("loseAnswerOf") in DELETION_ANSWER_LOST
    may_be_gone = set(record.requested_deletions) if deletion_answer_lost else set()
    findings += _check_credentials(name, before.get("credentials", []), after.get("credentials", []), record,
                                   may_be_gone)
    findings += _check_retries(name, before.get("pinRetries", 0), after.get("pinRetries", 0), record)
    return findings


def _check_credentials(name: str, before: list[dict], after: list[dict], record: KeyRecord,
                       may_be_gone: set[str]) -> list[str]:
    """`may_be_gone`: credentials that may have been deleted though no deletion was reported."""
    deleted = set(record.reported_deletions)
    after_ids = {credential["credentialId"]: credential for credential in after}
    expected = [credential for credential in before if credential["credentialId"] not in deleted
                and (credential["credentialId"] in after_ids or credential["credentialId"] not in may_be_gone)]
    if after == expected:
        return []
    before_ids = {credential["credentialId"]: credential for credential in before}
    findings = []
    for credential_id, credential in before_ids.items():
        if credential_id not in after_ids and credential_id not in deleted | may_be_gone:
            findings.append(f"{name}: credential {credential_id} ({string_of(credential, 'rpId')!r}) is gone, "
                            f"but the program reported no deletion of it")
        elif credential_id in after_ids and credential_id in deleted:
            findings.append(f"{name}: the program reported credential {credential_id} deleted, "
                            f"but the key still holds it")
        elif credential_id in after_ids and after_ids[credential_id] != credential:
            findings.append(f"{name}: credential {credential_id} changed: {after_ids[credential_id]!r}")
    for credential_id in after_ids.keys() - before_ids.keys():
        findings.append(f"{name}: credential {credential_id} appeared")
    if not findings:
        findings.append(f"{name}: the credentials changed order: {[c['credentialId'] for c in after]}")
    return findings


def _check_retries(name: str, before: int, after: int, record: KeyRecord) -> list[str]:
    if record.known_retries is None:
        lowest = max(0, before - record.wrong_pins)
        highest = MAX_PIN_RETRIES if record.right_pins else before
    else:
        lowest = max(0, record.known_retries - record.unsure_wrong)
        highest = MAX_PIN_RETRIES if record.unsure_right else record.known_retries
    if lowest <= after <= highest:
        return []
    shown = "" if record.known_retries is None else f", the screens last showing {record.known_retries} left"
    return [f"{name}: PIN retries went from {before} to {after} with {record.wrong_pins} wrong and "
            f"{record.right_pins} right PINs typed{shown} (allowed {lowest} to {highest})"]
