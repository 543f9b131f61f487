/*
 * Devices: the hidraw device of a node, found by syspath or by device
 * number, and its ancestors (hid, usb_interface, usb_device) with the
 * attributes that libfido2 and hidapi read.
 */

#include <sys/sysmacros.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus.h"
#include "export.h"
#include "node_info.h"
#include "real.h"
#include "sysfs.h"
#include "udev_api.h"
#include "udev_fake.h"

static const struct {
	const char *subsystem;
	const char *devtype;
	const char *syspath_suffix;
} device_kinds[VHID_DEVICE_KIND_COUNT] = {
	[VHID_DEVICE_HIDRAW] = { "hidraw", NULL, "" },
	[VHID_DEVICE_HID] = { "hid", NULL, "/device" },
	[VHID_DEVICE_USB_INTERFACE] = { "usb", "usb_interface",
	    "/device/usb_interface" },
	[VHID_DEVICE_USB_DEVICE] = { "usb", "usb_device",
	    "/device/usb_device" },
};

static bool
format_text(char *text, size_t size, const char *format, unsigned value)
{
	const int n = snprintf(text, size, format, value);

	return (n >= 0 && (size_t)n < size);
}

static bool
fill_node(struct vhid_udev_node *node, const char *dir, unsigned index)
{
	char syspath[VHID_SYSPATH_SIZE];

	node->refs = 1;
	node->index = index;

	if (!vhid_read_node_info(dir, index, &node->info) ||
	    !vhid_format_node_path(dir, index, node->devnode,
	    sizeof(node->devnode)) ||
	    !vhid_format_hid_uevent(&node->info, index, node->uevent,
	    sizeof(node->uevent)) ||
	    !vhid_format_syspath(index, syspath, sizeof(syspath)) ||
	    !format_text(node->sysnum, sizeof(node->sysnum), "%u", index) ||
	    !format_text(node->id_vendor, sizeof(node->id_vendor), "%04x",
	    node->info.vendor_id) ||
	    !format_text(node->id_product, sizeof(node->id_product), "%04x",
	    node->info.product_id))
		return (false);
	vhid_format_usb_attribute(node->info.manufacturer, node->manufacturer);
	vhid_format_usb_attribute(node->info.product, node->product);
	vhid_format_usb_attribute(node->info.serial, node->serial);

	for (size_t kind = 0; kind < VHID_DEVICE_KIND_COUNT; kind++) {
		struct udev_device *device = &node->devices[kind];
		const int n = snprintf(device->syspath, sizeof(device->syspath),
		    "%s%s", syspath, device_kinds[kind].syspath_suffix);

		if (n < 0 || (size_t)n >= sizeof(device->syspath))
			return (false);
		device->tag = VHID_UDEV_TAG;
		device->kind = (enum vhid_device_kind)kind;
		device->node = node;
	}

	return (true);
}

/* The hidraw device of node `index`, which must be present. */
static struct udev_device *
new_node_device(const struct udev *udev, unsigned index)
{
	struct vhid_udev_node *node;

	if (!vhid_node_is_present(udev->dir, index)) {
		errno = ENODEV;
		return (NULL);
	}
	if ((node = calloc(1, sizeof(*node))) == NULL)
		return (NULL);
	if (!fill_node(node, udev->dir, index)) {
		free(node);
		errno = ENODEV;
		return (NULL);
	}

	return (&node->devices[VHID_DEVICE_HIDRAW]);
}

VHID_EXPORT struct udev_device *
udev_device_new_from_syspath(struct udev *udev, const char *syspath)
{
	unsigned index;

	if (!vhid_is_fake_udev_object(udev))
		return (VHID_REAL(udev_device_new_from_syspath)(udev, syspath));

	if (syspath == NULL || !vhid_parse_syspath(syspath, &index)) {
		errno = ENODEV;
		return (NULL);
	}

	return (new_node_device(udev, index));
}

VHID_EXPORT struct udev_device *
udev_device_new_from_devnum(struct udev *udev, char type, dev_t devnum)
{
	if (!vhid_is_fake_udev_object(udev))
		return (VHID_REAL(udev_device_new_from_devnum)(udev, type,
		    devnum));

	if (type != 'c' || major(devnum) != VHID_NODE_MAJOR ||
	    minor(devnum) > VHID_MAX_INDEX) {
		errno = ENODEV;
		return (NULL);
	}

	return (new_node_device(udev, minor(devnum)));
}

VHID_EXPORT struct udev_device *
udev_device_unref(struct udev_device *device)
{
	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_unref)(device));

	/* Ancestors belong to their hidraw device. */
	if (device->kind == VHID_DEVICE_HIDRAW && --device->node->refs == 0)
		free(device->node);

	return (NULL);
}

VHID_EXPORT const char *
udev_device_get_devnode(struct udev_device *device)
{
	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_get_devnode)(device));

	if (device->kind != VHID_DEVICE_HIDRAW) {
		errno = ENOENT;
		return (NULL);
	}

	return (device->node->devnode);
}

VHID_EXPORT const char *
udev_device_get_syspath(struct udev_device *device)
{
	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_get_syspath)(device));

	return (device->syspath);
}

VHID_EXPORT const char *
udev_device_get_sysnum(struct udev_device *device)
{
	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_get_sysnum)(device));

	if (device->kind != VHID_DEVICE_HIDRAW) {
		errno = ENOENT;
		return (NULL);
	}

	return (device->node->sysnum);
}

static bool
kind_matches(size_t kind, const char *subsystem, const char *devtype)
{
	const char *kind_devtype = device_kinds[kind].devtype;

	return (strcmp(device_kinds[kind].subsystem, subsystem) == 0 &&
	    (devtype == NULL ||
	    (kind_devtype != NULL && strcmp(kind_devtype, devtype) == 0)));
}

VHID_EXPORT struct udev_device *
udev_device_get_parent_with_subsystem_devtype(struct udev_device *device,
    const char *subsystem, const char *devtype)
{
	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_get_parent_with_subsystem_devtype)(
		    device, subsystem, devtype));

	if (subsystem == NULL) {
		errno = EINVAL;
		return (NULL);
	}

	for (size_t kind = (size_t)device->kind + 1;
	    kind < VHID_DEVICE_KIND_COUNT; kind++)
		if (kind_matches(kind, subsystem, devtype))
			return (&device->node->devices[kind]);

	errno = ENOENT;
	return (NULL);
}

/* The attributes a key's devices carry; NULL for any other. */
static const char *
find_sysattr(const struct udev_device *device, const char *name)
{
	const struct vhid_udev_node *node = device->node;

	switch (device->kind) {
	case VHID_DEVICE_HID:
		if (strcmp(name, "uevent") == 0)
			return (node->uevent);
		break;
	case VHID_DEVICE_USB_INTERFACE:
		if (strcmp(name, "bInterfaceNumber") == 0)
			return ("00");
		break;
	case VHID_DEVICE_USB_DEVICE:
		if (strcmp(name, "manufacturer") == 0)
			return (node->manufacturer);
		if (strcmp(name, "product") == 0)
			return (node->product);
		if (strcmp(name, "serial") == 0)
			return (node->serial);
		if (strcmp(name, "idVendor") == 0)
			return (node->id_vendor);
		if (strcmp(name, "idProduct") == 0)
			return (node->id_product);
		if (strcmp(name, "bcdDevice") == 0)
			return ("0100");
		break;
	default:
		break;
	}

	return (NULL);
}

VHID_EXPORT const char *
udev_device_get_sysattr_value(struct udev_device *device, const char *sysattr)
{
	const char *value;

	if (!vhid_is_fake_udev_object(device))
		return (VHID_REAL(udev_device_get_sysattr_value)(device,
		    sysattr));

	if (sysattr == NULL || (value = find_sysattr(device, sysattr)) == NULL) {
		errno = ENOENT;
		return (NULL);
	}

	return (value);
}
