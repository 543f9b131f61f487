"""The HID report descriptor every bridged key presents: the one the preload bus
serves (vhid/src/report_descriptor.c), a FIDO authenticator (usage page 0xF1D0,
usage 1) with 64-byte input and output reports and no report IDs."""

FIDO_REPORT_DESCRIPTOR = bytes([
    0x06, 0xD0, 0xF1,   # Usage Page (FIDO Alliance)
    0x09, 0x01,         # Usage (CTAPHID)
    0xA1, 0x01,         # Collection (Application)
    0x09, 0x20,         #   Usage (Input Report Data)
    0x15, 0x00,         #   Logical Minimum (0)
    0x26, 0xFF, 0x00,   #   Logical Maximum (255)
    0x75, 0x08,         #   Report Size (8)
    0x95, 0x40,         #   Report Count (64)
    0x81, 0x02,         #   Input (Data, Variable, Absolute)
    0x09, 0x21,         #   Usage (Output Report Data)
    0x15, 0x00,         #   Logical Minimum (0)
    0x26, 0xFF, 0x00,   #   Logical Maximum (255)
    0x75, 0x08,         #   Report Size (8)
    0x95, 0x40,         #   Report Count (64)
    0x91, 0x02,         #   Output (Data, Variable, Absolute)
    0xC0,               # End Collection
])

REPORT_SIZE = 64   # bytes of an input or output report
