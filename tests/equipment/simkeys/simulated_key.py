"""One simulated key, whatever its transport: its state and the commands it serves.

The front ends (CTAPHID, vpcd) turn transport traffic into calls here; this
class applies what is common to both: one command at a time, the configured
latency, the statistics and the count of commands that makes a key vanish.

A key told to vanish after N commands is *leaving* from the moment its answer
to the N-th command has left it: it serves nothing more, and the simulator
takes it off the bus once the host has read that answer. A card whose answer
is lost (the fault loseAnswerOf) leaves the same way, right after the command.

authenticatorSelection waits for the user's touch (`touch`): over HID the front
end sends keep-alives (status UPNEEDED) meanwhile, and the key gives up after
USER_PRESENCE_TIMEOUT as keys do; a card is touched as it is tapped on its
reader, so over PC/SC it answers at once.
"""

from __future__ import annotations

import asyncio
import math
from typing import Awaitable, Callable, Optional

from .authenticator import Authenticator, CtapRequest
from .ctap_commands import VENDOR_CLASS
from .ctap_status import CtapStatus
from .keyfile import BuildSettings, Faults, KeySpec
from .stats import KeyStats
from .vendor import VendorApplet, command_name

LatencyWait = Callable[[float], Awaitable[None]]
# Waits until the event is set (the key is touched), at most the seconds given; whether it was.
PresenceWait = Callable[[asyncio.Event, float], Awaitable[bool]]
SELECTION = 0x0B
USER_PRESENCE_TIMEOUT = 30.0   # seconds a key waits for a touch


class KeyLeavingError(Exception):
    """The key has answered its last command before vanishing; it answers nothing more."""


async def sleep_latency(seconds: float) -> None:
    await asyncio.sleep(seconds)


class SimulatedKey:
    def __init__(self, key_id: int, spec: KeySpec, settings: BuildSettings) -> None:
        self.id = key_id
        self.spec = spec
        self.settings = settings
        self.authenticator = Authenticator(spec, spec.transport)
        self.vendor = VendorApplet(spec)
        self.stats = KeyStats(hid=spec.transport == "hid")
        self._faults_changed = asyncio.Event()
        self.on_vanish: Optional[Callable[[], None]] = None
        self.leaving = False
        self._busy = asyncio.Lock()
        self._touched = asyncio.Event()
        self._commands_served = 0
        self.inits_since_power_up = 0     # CTAPHID INIT requests, for the fault frameFlood

    def power_up(self) -> None:
        self.authenticator.power_up()
        self._commands_served = 0
        self.inits_since_power_up = 0
        self.leaving = False

    def set_faults(self, faults: Faults) -> None:
        """Replaces the key's faults; a command waiting on a fault looks again."""
        self.spec.faults = faults
        self._faults_changed.set()
        self._faults_changed.clear()

    async def faults_changed(self) -> None:
        """Returns at the next change of the key's faults."""
        await self._faults_changed.wait()

    def latency(self, latency_class: str) -> float:
        return self.spec.latency_for(latency_class) / 1000.0

    def hits(self, fault_class: Optional[str], message: bytes) -> bool:
        """Whether a fault naming the command class `fault_class` applies to this CTAP message."""
        if fault_class is None:
            return False
        return fault_class == "any" or self.authenticator.decode(message).latency_class == fault_class

    def loses_answer(self, ctap_message: Optional[bytes]) -> bool:
        """Whether the fault loseAnswerOf takes the answer of this command (CTAP, or None: the vendor command)."""
        target = self.spec.faults.loseAnswerOf
        if target is None or target == "any":
            return target is not None
        if ctap_message is None:
            return target == VENDOR_CLASS
        request = self.authenticator.decode(ctap_message)
        return target in (request.latency_class, request.name)

    def answers_error(self, request: CtapRequest) -> bool:
        """Whether the fault errorAnswerOf makes the key fail this CTAP command."""
        target = self.spec.faults.errorAnswerOf
        return target is not None and target in ("any", request.latency_class, request.name)

    def count_ctap(self, message: bytes) -> None:
        """Counts a CTAP command answered without `serve_ctap` (a fault's endless answer)."""
        self.stats.ctap[self.authenticator.decode(message).name] += 1

    def touch(self) -> None:
        """The user touches the key: a request waiting for presence is answered."""
        self._touched.set()

    async def serve_ctap(self, message: bytes, wait: LatencyWait = sleep_latency,
                         wait_for_touch: Optional[PresenceWait] = None) -> bytes:
        """Runs one CTAP command; `wait` spends the latency, `wait_for_touch` a wait for the user (a front
        end may send keep-alives; without it the user is present)."""
        async with self._busy:
            self._check_not_leaving()
            request: CtapRequest = self.authenticator.decode(message)
            self.stats.ctap[request.name] += 1
            if self.hits(self.spec.faults.endlessKeepAlive, message):
                await wait(math.inf)   # only a cancellation ends it
            delay = self.latency(request.latency_class)
            if delay > 0:
                await wait(delay)
            if self.answers_error(request):
                return bytes([CtapStatus.OTHER])
            if request.command == SELECTION and request.error is None:
                return bytes([await self._user_presence(wait_for_touch)])
            return self.authenticator.process(request)

    async def _user_presence(self, wait_for_touch: Optional[PresenceWait]) -> CtapStatus:
        if wait_for_touch is None:
            return CtapStatus.OK
        self._touched.clear()   # a touch while nothing asked for one is no answer to this request
        touched = await wait_for_touch(self._touched, USER_PRESENCE_TIMEOUT)
        return CtapStatus.OK if touched else CtapStatus.USER_ACTION_TIMEOUT

    async def serve_vendor(self, apdu: bytes) -> bytes:
        async with self._busy:
            self._check_not_leaving()
            self.stats.vendor[command_name(apdu)] += 1
            delay = self.latency("vendor")
            if delay > 0:
                await asyncio.sleep(delay)
            return self.vendor.respond(apdu)

    def count_vendor(self, apdu: bytes) -> None:
        """Counts a vendor command answered without `serve_vendor` (a fault's reply)."""
        self.stats.vendor[command_name(apdu)] += 1

    def command_served(self) -> None:
        """Called after each CTAP or vendor command's answer has left the key."""
        self._commands_served += 1
        limit = self.spec.faults.vanishAfterCommands
        if limit is not None and self._commands_served >= limit:
            self.leave()

    def leave(self) -> None:
        """From now on the key serves nothing; the simulator takes it off the bus."""
        if self.leaving:
            return
        self.leaving = True
        if self.on_vanish is not None:
            self.on_vanish()

    def _check_not_leaving(self) -> None:
        # A command that waited for the one that made the key leave is not served.
        if self.leaving:
            raise KeyLeavingError()
