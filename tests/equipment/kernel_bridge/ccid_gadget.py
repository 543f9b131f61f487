"""A simulated reader as a real USB device: a FunctionFS gadget on a dummy_hcd controller.

The gadget (configfs) carries the reader's USB ids and strings and one function
of kind `ffs`; this process is that function: it writes the CCID interface's
descriptors to the function's ep0 (ccid_descriptors.py), then serves its
endpoints, ep1 bulk OUT, ep2 bulk IN and ep3 interrupt IN, with the reader's
firmware (ccid_reader.py). Binding the gadget to a controller of dummy_hcd
plugs the reader in: the host enumerates it, udev sees a USB device of class
0x0B, and pcscd opens it with libccid. Unbinding pulls it out.

Reader N takes controller N+1 of dummy_hcd (the HID gadget has the first), so
the kernel module must be loaded with num= at least the readers plus one.

FunctionFS endpoint files have no poll and block while a transfer is under
way, so each endpoint's transfers run on a thread of the gadget's own; the
files are opened non-blocking, which makes a transfer fail at once (EAGAIN)
rather than wait while the host has not configured the device. A pull
disables the endpoints, and the kernel ends every transfer under way
(ESHUTDOWN).

A bulk packet is 64 bytes (full speed): the host's messages are put together
from packets by the length in their header, and an answer whose length is a
multiple of 64 is followed by a zero-length packet, which ends the host's read.
The messages are carried out one at a time, those that reach no card on the
bulk OUT thread itself (libccid waits 100 ms for some of them as it opens a
reader), the card's exchanges on the event loop; their answers leave from a
queue, so that the next message is taken in while an answer still waits for
the host.
The reader answers from the moment its gadget is bound (pcscd opens it as soon
as udev announces it), and what configfs, the mount and the controller take
runs off the event loop, so that the other readers keep answering meanwhile.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import ctypes
import errno
import os
import queue
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Optional

from .ccid_descriptors import (BULK_PACKET_SIZE, MAX_MESSAGE_LENGTH, ReaderInfo, function_descriptors,
                               function_strings)
from .ccid_reader import HEADER_SIZE, TIME_EXTENSION_INTERVAL, CcidReader, Command, message_length
from .kernel_hidraw import ATTACH_TIMEOUT, POLL_INTERVAL, KernelTimeout, settle_udev

GADGETS = Path("/sys/kernel/config/usb_gadget")
CONTROLLERS = Path("/sys/class/udc")
USB_DEVICES = Path("/sys/bus/usb/devices")
MOUNTS = Path("/run/plovrin-ccid")
CONFIGURATION = "c.1"
ENGLISH = "0x409"
# struct usb_functionfs_event: the setup packet (8 bytes), the type, 3 bytes of padding
EVENT = struct.Struct("<BBHHHB3x")
EVENT_SETUP = 4
SETUP_DIRECTION_IN = 0x80
CCID_ABORT = 0x01
TRANSFER_RETRY = 0.02          # seconds between tries while the host has not configured the device


# mount(2) and umount2(2) directly: no mount(8) to start and wait for at every plug and pull.
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _mount_functionfs(instance: str, mount: Path) -> None:
    if _libc.mount(instance.encode(), bytes(mount), b"functionfs", 0, None) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount -t functionfs {instance} {mount}: {os.strerror(error)}")


def _write(path: Path, value: bytes) -> None:
    with open(path, "wb", buffering=0) as attribute:
        attribute.write(value)


def gadget_name(number: int) -> str:
    return f"plovrin-reader{number}"


def controller_of(number: int) -> str:
    """The dummy_hcd controller of reader N: the N+1-th (the HID gadget takes the first)."""
    controllers = sorted(entry.name for entry in CONTROLLERS.iterdir()) if CONTROLLERS.exists() else []
    if len(controllers) < number + 2:
        raise KernelTimeout(f"reader {number} needs {number + 2} USB device controllers, there are "
                            f"{len(controllers)} (load dummy_hcd with num={number + 2} or more)")
    return controllers[number + 1]


def remove_gadget(number: int) -> None:
    """Takes down reader N's gadget and its FunctionFS mount, whatever state they are in."""
    gadget = GADGETS / gadget_name(number)
    function = f"ffs.{gadget_name(number)}"
    if gadget.exists():
        with contextlib.suppress(OSError):
            if (gadget / "UDC").read_text().strip():
                _write(gadget / "UDC", b"\n")
    mount = MOUNTS / gadget_name(number)
    if mount.is_mount():
        _libc.umount2(bytes(mount), 0)
    with contextlib.suppress(OSError):
        mount.rmdir()
    if not gadget.exists():
        return
    link = gadget / "configs" / CONFIGURATION / function
    if link.is_symlink():
        link.unlink()
    for directory in (gadget / "configs" / CONFIGURATION / "strings" / ENGLISH, gadget / "configs" / CONFIGURATION,
                      gadget / "functions" / function, gadget / "strings" / ENGLISH, gadget):
        if directory.exists():
            directory.rmdir()


def _host_device(controller: str) -> Optional[str]:
    """The USB device the host enumerated on a dummy controller (`dummy_udc.N` pairs with the host
    controller `dummy_hcd.N`): its name in /sys/bus/usb/devices, e.g. "3-1"."""
    host = controller.replace("dummy_udc", "dummy_hcd")
    for entry in USB_DEVICES.iterdir():
        if ":" in entry.name or entry.name.startswith("usb"):
            continue   # interfaces and root hubs
        try:
            if f"/{host}/" in str(entry.resolve()) and (entry / "devnum").exists():
                return entry.name
        except OSError:
            continue   # a device going away as it is looked at
    return None


class CcidGadget:
    """Reader N as a USB device: `plug` it in, and it serves the host until `pull` (or `close`)."""

    def __init__(self, number: int, info: ReaderInfo, reader: CcidReader) -> None:
        self.number = number
        self._info = info
        self._reader = reader
        self.controller = ""
        self.serving: Optional[asyncio.Task] = None   # ends only if serving fails
        self._ep0 = -1
        self._endpoints: list[int] = []
        # A thread per endpoint: each transfer may wait on the host for ever.
        self._threads = ThreadPoolExecutor(max_workers=3, thread_name_prefix=gadget_name(number))
        self._answers: queue.Queue[Optional[bytes]] = queue.Queue()   # None ends the bulk IN thread
        self._pulled = False

    async def plug(self) -> str:
        """Plugs the reader in; returns the host's USB device once udev is done with it."""
        self.controller = controller_of(self.number)
        await asyncio.to_thread(self._set_up)
        self.serving = asyncio.create_task(self._serve())
        await asyncio.to_thread(_write, GADGETS / gadget_name(self.number) / "UDC", self.controller.encode())
        loop = asyncio.get_running_loop()
        deadline = loop.time() + ATTACH_TIMEOUT
        while (device := _host_device(self.controller)) is None:
            if loop.time() > deadline:
                raise KernelTimeout(f"the host did not enumerate reader {self.number} within {ATTACH_TIMEOUT} s")
            await asyncio.sleep(POLL_INTERVAL)
        await settle_udev()
        return device

    async def pull(self) -> None:
        """Unplugs the reader; returns once its USB device has gone and udev is done with that."""
        await self._unbind()
        loop = asyncio.get_running_loop()
        deadline = loop.time() + ATTACH_TIMEOUT
        while self.controller and _host_device(self.controller) is not None:
            if loop.time() > deadline:
                raise KernelTimeout(f"reader {self.number}'s USB device still there after {ATTACH_TIMEOUT} s")
            await asyncio.sleep(POLL_INTERVAL)
        await settle_udev()

    async def close(self) -> None:
        """Takes the gadget down (after `pull`, or on the bridge's stop)."""
        await self._unbind()
        if self.serving is not None:
            self.serving.cancel()
            await asyncio.gather(self.serving, return_exceptions=True)
        # Every transfer ends once the endpoints are disabled; the threads with it.
        await asyncio.to_thread(self._threads.shutdown)
        for fd in self._endpoints + [self._ep0]:
            if fd >= 0:
                os.close(fd)
        self._endpoints, self._ep0 = [], -1
        await asyncio.to_thread(remove_gadget, self.number)

    async def _unbind(self) -> None:
        self._pulled = True
        self._answers.put(None)
        gadget = GADGETS / gadget_name(self.number)

        def unbind() -> None:
            with contextlib.suppress(OSError):
                if (gadget / "UDC").read_text().strip():
                    _write(gadget / "UDC", b"\n")
        await asyncio.to_thread(unbind)

    def _set_up(self) -> None:
        """The gadget in configfs and its function's FunctionFS, descriptors written, endpoints open."""
        remove_gadget(self.number)
        self._configure()
        mount = MOUNTS / gadget_name(self.number)
        mount.mkdir(parents=True, exist_ok=True)
        _mount_functionfs(gadget_name(self.number), mount)
        self._ep0 = os.open(mount / "ep0", os.O_RDWR | os.O_CLOEXEC)
        os.write(self._ep0, function_descriptors(self._info.interface is not None))
        os.write(self._ep0, function_strings(self._info.interface))
        os.set_blocking(self._ep0, False)
        self._endpoints = [os.open(mount / f"ep{index}", os.O_RDWR | os.O_CLOEXEC | os.O_NONBLOCK)
                           for index in (1, 2, 3)]

    async def _serve(self) -> None:
        """Answers the host: ep0's events, the bulk messages, the slot's changes."""
        loop = asyncio.get_running_loop()
        loop.add_reader(self._ep0, self._on_ep0_event)
        try:
            await asyncio.gather(loop.run_in_executor(self._threads, self._take_messages, loop),
                                 loop.run_in_executor(self._threads, self._send_answers),
                                 self._notify_slot_changes())
        finally:
            loop.remove_reader(self._ep0)

    def _configure(self) -> None:
        info = self._info
        gadget = GADGETS / gadget_name(self.number)
        gadget.mkdir()
        _write(gadget / "idVendor", f"0x{info.vendor_id:04x}".encode())
        _write(gadget / "idProduct", f"0x{info.product_id:04x}".encode())
        _write(gadget / "bcdDevice", f"0x{info.bcd_device:04x}".encode())
        _write(gadget / "bcdUSB", b"0x0200")
        _write(gadget / "max_speed", b"full-speed")
        strings = gadget / "strings" / ENGLISH
        strings.mkdir(parents=True)
        for name, value in (("manufacturer", info.manufacturer), ("product", info.product),
                            ("serialnumber", info.serial)):
            if value:
                _write(strings / name, value.encode())
        function = gadget / "functions" / f"ffs.{gadget_name(self.number)}"
        function.mkdir(parents=True)
        configuration = gadget / "configs" / CONFIGURATION
        (configuration / "strings" / ENGLISH).mkdir(parents=True)
        _write(configuration / "strings" / ENGLISH / "configuration", b"CCID")
        _write(configuration / "MaxPower", b"100")
        (configuration / function.name).symlink_to(function)

    # --- endpoints ----------------------------------------------------------------------

    def _transfer(self, operation: Callable[[], bytes | int]) -> Optional[bytes | int]:
        """One endpoint transfer on the calling thread; None once the reader is pulled. While the host
        has not configured the device (or is reconfiguring it), tries again."""
        while not self._pulled:
            try:
                return operation()
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.ESHUTDOWN, errno.EINTR):
                    raise
            time.sleep(TRANSFER_RETRY)
        return None

    def _read_message(self) -> Optional[bytes]:
        """One PC_to_RDR message, put together from bulk packets by its header's length."""
        bulk_out = self._endpoints[0]
        message = b""
        while len(message) < HEADER_SIZE or len(message) < message_length(message):
            packet = self._transfer(lambda: os.read(bulk_out, BULK_PACKET_SIZE))
            if packet is None:
                return None
            assert isinstance(packet, bytes)
            if not message and len(packet) < HEADER_SIZE:
                continue   # no header: not a message the reader can answer
            message += packet
            if len(message) > MAX_MESSAGE_LENGTH:
                message = b""   # longer than the reader announced: dropped, as a reader's buffer would
        return message

    def _take_messages(self, loop: asyncio.AbstractEventLoop) -> None:
        """The bulk OUT endpoint's thread: carries out the host's messages one after the other. What
        reaches no card is answered on this thread; the card's exchanges run on the event loop, and
        while the card works the host is asked for more time."""
        while (message := self._read_message()) is not None:
            command = Command.parse(message)
            answer = self._reader.answer_at_once(command)
            if answer is None:
                answer = self._carry_out(command, loop)
            if answer is None:
                return
            self._answers.put(answer)

    def _carry_out(self, command: Command, loop: asyncio.AbstractEventLoop) -> Optional[bytes]:
        execution = asyncio.run_coroutine_threadsafe(self._reader.execute(command), loop)
        while True:
            try:
                return execution.result(TIME_EXTENSION_INTERVAL)
            except concurrent.futures.TimeoutError:
                if self._pulled:
                    execution.cancel()
                    return None
                extension = self._reader.time_extension(command)
                if extension is not None and self._answers.empty():   # one at a time is enough
                    self._answers.put(extension)

    def _send_answers(self) -> None:
        """The bulk IN endpoint's thread: the answers in order. They wait in a queue of their own, so
        that the next message is taken in even while an answer waits for the host, as a reader's
        endpoint buffers allow: a host that gave up on an answer and sent its next command finds
        the late answer first, and knows it by its sequence number."""
        bulk_in = self._endpoints[1]
        while (answer := self._answers.get()) is not None:
            if self._transfer(lambda: os.write(bulk_in, answer)) is None:
                return
            if len(answer) % BULK_PACKET_SIZE == 0:
                self._transfer(lambda: os.write(bulk_in, b""))

    async def _notify_slot_changes(self) -> None:
        """The interrupt endpoint: NotifySlotChange whenever the slot changed since the last one."""
        interrupt = self._endpoints[2]
        loop = asyncio.get_running_loop()
        while not self._pulled:
            notification = self._reader.notification()
            if notification is None:
                await self._reader.slot_changed.wait()
                continue
            await loop.run_in_executor(self._threads, self._transfer, lambda: os.write(interrupt, notification))

    # --- ep0 ----------------------------------------------------------------------------

    def _on_ep0_event(self) -> None:
        """The event loop's reader of ep0: the function's events, and the class requests answered
        at once (the host waits in its control transfer, never on this process)."""
        try:
            data = os.read(self._ep0, EVENT.size * 4)
        except OSError:
            return
        for offset in range(0, len(data) - EVENT.size + 1, EVENT.size):
            request_type, request, _, _, length, event = EVENT.unpack_from(data, offset)
            if event == EVENT_SETUP:
                self._answer_setup(request_type, request, length)

    def _answer_setup(self, request_type: int, request: int, length: int) -> None:
        """ABORT is acknowledged (the host then sends PC_to_RDR_Abort); the reader announces no
        clock frequencies or data rates to list, so it stalls those and any other request."""
        with contextlib.suppress(OSError):
            if request_type & SETUP_DIRECTION_IN:
                os.read(self._ep0, 0)           # a read on an IN request stalls it
            elif request == CCID_ABORT and length == 0:
                os.read(self._ep0, 0)           # the status stage
            else:
                os.write(self._ep0, b"")        # a write on an OUT request stalls it
