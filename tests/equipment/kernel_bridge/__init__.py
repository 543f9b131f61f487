"""The simulated HID keys attached through a Linux kernel: each key's virtual node
bridged to /dev/uhid or to a USB HID gadget on dummy_hcd, so that programs reach
it through /dev/hidrawN, sysfs and udev. See tests/equipment/README.md."""
