"""The kernel's side of a bridged key: its hidraw node in sysfs, and udev done with it.

A key counts as attached once the kernel has made its hidraw node and udev has
handled the event (permissions, ID_SECURITY_TOKEN, the rules of the package),
and as gone once the node has left sysfs and udev has handled that too: only
then does a program meet the machine as a user's machine would be.
"""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Callable, Optional

HIDRAW_CLASS = Path("/sys/class/hidraw")
POLL_INTERVAL = 0.01       # seconds
ATTACH_TIMEOUT = 60.0      # seconds, for the kernel and udev on a busy emulated machine
SETTLE_TIMEOUT = 60        # seconds udev may take for its queue (a busy emulated machine)


class KernelTimeout(RuntimeError):
    """The kernel or udev did not get there in time."""


def hid_properties(hidraw: str) -> dict[str, str]:
    """The uevent variables of the HID device behind /sys/class/hidraw/<hidraw> (HID_ID, HID_NAME,
    HID_PHYS, HID_UNIQ); empty when the node has gone."""
    try:
        text = (HIDRAW_CLASS / hidraw / "device" / "uevent").read_text(errors="surrogateescape")
    except OSError:
        return {}
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def find_hidraw(matches: Callable[[dict[str, str]], bool]) -> Optional[str]:
    """The name of the hidraw node whose HID device's properties match, if there is one."""
    try:
        names = sorted(entry.name for entry in HIDRAW_CLASS.iterdir())
    except FileNotFoundError:   # before the first hidraw device
        return None
    return next((name for name in names if matches(hid_properties(name))), None)


async def wait_for_hidraw(matches: Callable[[dict[str, str]], bool], timeout: float = ATTACH_TIMEOUT) -> str:
    """Waits for the hidraw node of a device being attached, then for udev to be done with it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while (name := find_hidraw(matches)) is None:
        if loop.time() > deadline:
            raise KernelTimeout(f"no hidraw node within {timeout} s")
        await asyncio.sleep(POLL_INTERVAL)
    await settle_udev()
    return name


async def wait_until_gone(hidraw: str, timeout: float = ATTACH_TIMEOUT) -> None:
    """Waits for a hidraw node to leave sysfs, then for udev to be done with its removal."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while (HIDRAW_CLASS / hidraw).exists():
        if loop.time() > deadline:
            raise KernelTimeout(f"{hidraw} still there after {timeout} s")
        await asyncio.sleep(POLL_INTERVAL)
    await settle_udev()


async def settle_udev() -> None:
    process = await asyncio.create_subprocess_exec("udevadm", "settle", f"--timeout={SETTLE_TIMEOUT}")
    if await process.wait() != 0:
        raise KernelTimeout(f"udev's queue not empty after {SETTLE_TIMEOUT} s")
