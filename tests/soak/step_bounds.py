"""How long one step of a dialogue may take: the bounds the program states, for what the step showed.

A step is what the program does between two inputs. Each bound is for the whole
of what the user waits for, whatever the keys and the other programs do:

- each key's part of the key list: KEY_PART, so a key list of n keys KEY_PART x n
  (the keys of the dialogue; a key of another maker, or a card of another maker,
  costs nothing, and is counted all the same);
- the chosen key's PIN state ("Selected Device: "), and the attempts left after
  a wrong PIN: KEY_QUERY each;
- the credential list, from the PIN to the list: LISTING; a deletion, from the
  PIN to the report: DELETION.

SLACK is what a busy machine (and the terminal's round trip) may add to a step.
"""

from __future__ import annotations

import screens
from screen_reading import CLOSING

KEY_PART = 2.0
KEY_QUERY = 2.0
LISTING = 30.0
DELETION = 10.0
SLACK = 10.0

# A key list, empty or not, and the closing line of an enumeration that failed: one enumeration each.
ENUMERATIONS = (screens.DEVICE_LIST_HEADER, screens.EMPTY_DEVICE_LIST_HEADER, CLOSING)


def step_bound(output: str, pin_prompt: str | None, keys: int) -> float:
    """The seconds a step may take: `output` is what it showed; `pin_prompt` the PIN prompt at which a PIN
    was sent to a key (None: no PIN was sent); `keys` how many keys the dialogue has."""
    bound = SLACK
    bound += sum(output.count(header) for header in ENUMERATIONS) * KEY_PART * max(keys, 1)
    bound += output.count(screens.SELECTED_DEVICE) * KEY_QUERY
    if pin_prompt == screens.LISTING_PIN_PROMPT:
        bound += LISTING + KEY_QUERY
    elif pin_prompt == screens.DELETION_PIN_PROMPT:
        bound += DELETION + KEY_QUERY
    return bound
