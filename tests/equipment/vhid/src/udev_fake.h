/*
 * The fake libudev objects.
 *
 * While the bus is enabled, udev_new returns a fake context and everything
 * made from it is fake too: the hidraw subsystem lists the present nodes,
 * every other subsystem lists nothing. The other udev functions tell fake
 * objects from libudev's by their tag and hand libudev's on untouched.
 */

#ifndef VHID_UDEV_FAKE_H
#define VHID_UDEV_FAKE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bus.h"
#include "node_info.h"
#include "sysfs.h"

/*
 * libudev's objects begin with a pointer or a small reference count; this
 * value is neither (as an address it is not canonical on x86-64).
 */
#define VHID_UDEV_TAG	UINT64_C(0x7668696475646576)

enum vhid_device_kind {		/* in ancestry order, the node first */
	VHID_DEVICE_HIDRAW,
	VHID_DEVICE_HID,
	VHID_DEVICE_USB_INTERFACE,
	VHID_DEVICE_USB_DEVICE,
	VHID_DEVICE_KIND_COUNT,
};

struct udev {
	uint64_t	tag;
	unsigned	refs;
	char		dir[VHID_PATH_SIZE];
};

struct udev_list_entry {
	uint64_t		 tag;
	struct udev_list_entry	*next;
	char			 name[VHID_SYSPATH_SIZE];
};

struct udev_enumerate {
	uint64_t		 tag;
	unsigned		 refs;
	char			 dir[VHID_PATH_SIZE];
	bool			 filters_subsystem;
	bool			 matches_hidraw;
	struct udev_list_entry	*entries;
	size_t			 count;
};

struct vhid_udev_node;

struct udev_device {
	uint64_t		 tag;
	enum vhid_device_kind	 kind;
	struct vhid_udev_node	*node;
	char			 syspath[VHID_SYSPATH_SIZE];
};

/* A hidraw device with its ancestors, which it owns: one allocation. */
struct vhid_udev_node {
	unsigned		refs;
	unsigned		index;
	struct vhid_node_info	info;
	char			devnode[VHID_PATH_SIZE];
	char			sysnum[12];
	char			id_vendor[5];
	char			id_product[5];
	char			uevent[VHID_UEVENT_SIZE];
	char			manufacturer[VHID_STRING_SIZE];	/* as libudev */
	char			product[VHID_STRING_SIZE];	/* reads them */
	char			serial[VHID_STRING_SIZE];
	struct udev_device	devices[VHID_DEVICE_KIND_COUNT];
};

static inline bool
vhid_is_fake_udev_object(const void *object)
{
	uint64_t tag;

	if (object == NULL)
		return (false);
	memcpy(&tag, object, sizeof(tag));

	return (tag == VHID_UDEV_TAG);
}

#endif
