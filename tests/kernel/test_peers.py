"""libfido2's fido2-token and python-fido2 reach the bridged keys through the kernel as they reach
a key on a user's machine: listed from sysfs and udev, and served over /dev/hidrawN."""

from __future__ import annotations

import json
import subprocess

from fido2.ctap2 import ClientPin, CredentialManagement, Ctap2
from fido2.hid import CtapHidDevice

from key_files import PIN, load_keys, peer_listing, uhid_product

MAKERS_KEY, OTHER_MAKERS_KEY = 2101, 42
OTHER_PIN = "654321"


def test_fido2_token_lists_both_keys_and_reads_their_information(attach_keys, build_dir):
    key_file = load_keys("two_makers.json")
    keys = attach_keys("two_makers.json", usb_serial=MAKERS_KEY)
    usb_node = keys.hidraw_path(keys.key_id(MAKERS_KEY))
    uhid_node = keys.hidraw_path(keys.key_id(OTHER_MAKERS_KEY))
    makers_vendor_id = json.loads((build_dir / "equipment" / "build-settings.json").read_text())["ZelvaVendorId"]

    listing = subprocess.run(["fido2-token", "-L"], capture_output=True, text=True, timeout=60, check=True).stdout
    assert len(listing.splitlines()) == 2
    # The gadget's strings come from USB; above a uhid node there is no USB device to read them from.
    assert peer_listing(usb_node) == f"{usb_node}: vendor=0x{makers_vendor_id:04x}, product=0x1234 (Zelva PlovrinMFA)"
    assert peer_listing(uhid_node).startswith(f"{uhid_node}: vendor=0x1209, product=0xf1d0 (")
    assert uhid_product(uhid_node) in ("", "Other Vendor Other FIDO2 Key")
    for node, serial in ((usb_node, MAKERS_KEY), (uhid_node, OTHER_MAKERS_KEY)):
        info = subprocess.run(["fido2-token", "-I", node], capture_output=True, text=True, timeout=60,
                              check=True).stdout
        assert f"aaguid: {key_file[serial]['aaguid']}" in info.splitlines()


def test_python_fido2_lists_the_credentials_of_both_keys(attach_keys):
    key_file = load_keys("two_makers.json")
    keys = attach_keys("two_makers.json", usb_serial=MAKERS_KEY)
    devices = {device.descriptor.path: device for device in CtapHidDevice.list_devices()}
    for serial, pin in ((MAKERS_KEY, PIN), (OTHER_MAKERS_KEY, OTHER_PIN)):
        device = devices[keys.hidraw_path(keys.key_id(serial))]
        ctap = Ctap2(device)
        assert ctap.get_info().aaguid.hex() == key_file[serial]["aaguid"]
        token = ClientPin(ctap).get_pin_token(pin, ClientPin.PERMISSION.CREDENTIAL_MGMT)
        relying_parties = CredentialManagement(ctap, ClientPin(ctap).protocol, token).enumerate_rps()
        assert sorted(rp[CredentialManagement.RESULT.RP]["id"] for rp in relying_parties) == \
            sorted({credential["rpId"] for credential in key_file[serial]["credentials"]})
        device.close()
