"""Other programs beside a dialogue, as a desktop runs them (see the equipment's "Other programs").

A share of the dialogues has one started before the program, after a random
delay, so that it takes its key or reader at a random moment, while the
program lists the keys or later; now and then, at a prompt, another one is
started after a delay, or one is stopped (disturbance.py). Each is, at random:

- a PC/SC client that has a reader to itself (as GnuPG's scdaemon or a poller
  does), mostly a reader with a token of the dialogue in it;
- a PC/SC client that resets the card of such a reader;
- a host of one of the dialogue's USB keys that keeps it busy: requests back to
  back, or one request waiting for a touch (a browser's).

Most hold their reader or key for a moment (HOLD_TIMES_MS); now and then one
holds it for good, until the dialogue ends: each costs the program its time
limit for what it waits for (two seconds on the key list, half a minute for a
listing), so it is rare.
"""

from __future__ import annotations

import random
from typing import Optional

NEIGHBOUR_CHANCE = 0.2            # dialogues with another program started before the program
START_DELAY_MS = (1, 3000)        # before the program: while it starts and lists the keys, or later
PROMPT_DELAY_MS = (1, 1500)       # at a prompt: while the program works on the next input, or later
# How long it holds its reader or key, in milliseconds, and how often each is drawn; None: for good.
HOLD_TIMES_MS = {300: 3, 1000: 3, 2500: 2, None: 1}
KINDS = {"pcscExclusive": 4, "pcscReset": 1, "hidBusy": 4}
BUSY_MODES = ("backToBack", "transaction")


def choose_program(rng: random.Random, keys: list[dict], readers: list[dict],
                   delay_ms: tuple[int, int]) -> Optional[dict]:
    """Another program for the dialogue whose keys (as the control op `list` describes them) and readers
    are given; None when there is nothing of its kind to take."""
    kind = rng.choices(list(KINDS), weights=list(KINDS.values()))[0]
    hold_ms = rng.choices(list(HOLD_TIMES_MS), weights=list(HOLD_TIMES_MS.values()))[0]
    delay = rng.randint(*delay_ms)
    if kind == "hidBusy":
        usb_keys = [key["id"] for key in keys if key["transport"] == "hid" and key["plugged"]]
        if not usb_keys:
            return None
        return {"kind": kind, "key": rng.choice(usb_keys), "mode": rng.choice(BUSY_MODES), "delayMs": delay,
                "holdMs": hold_ms}
    tokens = [key["slot"] for key in keys if key["transport"] == "pcsc" and key["slot"] is not None]
    # Mostly a reader with a token of the dialogue in it, now and then any (an empty one, another card's).
    if tokens and (rng.random() < 0.8 or not readers):
        slot = rng.choice(tokens)
    elif readers:
        slot = rng.choice(readers)["slot"]
    else:
        return None
    program = {"kind": kind, "slot": slot, "delayMs": delay}
    if kind == "pcscExclusive":
        program["holdMs"] = hold_ms
    return program


def describe(program: dict) -> str:
    """The program as the inputs of a dialogue list it."""
    target = f"key {program['key']}" if "key" in program else f"reader slot {program['slot']}"
    mode = f" {program['mode']}" if "mode" in program else ""
    hold = program.get("holdMs", 0)
    how_long = "" if program["kind"] == "pcscReset" else (" for good" if hold is None else f" for {hold} ms")
    return f"another program ({program['kind']}{mode}) takes {target} in {program['delayMs']} ms{how_long}"
