/*
 * The sysfs side of a virtual node.
 */

#include <stdio.h>
#include <string.h>

#include "bus.h"
#include "sysfs.h"

#define HIDRAW_PREFIX		VHID_SYSFS_ROOT VHID_NODE_NAME
#define BUS_USB			0x0003

static const struct {
	const char		*suffix;
	enum vhid_sysfs_file	 file;
} sysfs_files[] = {
	{ "/device/report_descriptor",	VHID_SYSFS_REPORT_DESCRIPTOR },
	{ "/device/uevent",		VHID_SYSFS_UEVENT },
};

bool
vhid_format_syspath(unsigned index, char *path, size_t size)
{
	const int n = snprintf(path, size, HIDRAW_PREFIX "%u", index);

	return (n >= 0 && (size_t)n < size);
}

/* The index after the hidraw prefix, and what follows it. */
static bool
parse_prefix(const char *path, unsigned *index, const char **rest)
{
	const size_t len = strlen(HIDRAW_PREFIX);

	return (strncmp(path, HIDRAW_PREFIX, len) == 0 &&
	    vhid_parse_index(path + len, rest, index));
}

bool
vhid_parse_syspath(const char *path, unsigned *index)
{
	const char *rest;

	return (parse_prefix(path, index, &rest) && *rest == '\0');
}

bool
vhid_parse_sysfs_file_path(const char *path, unsigned *index,
    enum vhid_sysfs_file *file)
{
	const char *rest;

	if (!parse_prefix(path, index, &rest))
		return (false);

	for (size_t i = 0; i < sizeof(sysfs_files) / sizeof(sysfs_files[0]);
	    i++) {
		if (strcmp(rest, sysfs_files[i].suffix) == 0) {
			*file = sysfs_files[i].file;
			return (true);
		}
	}

	return (false);
}

/* The kernel names a USB HID device "<manufacturer> <product>". */
static void
format_hid_name(const struct vhid_node_info *info, char *name, size_t size)
{
	const char *separator =
	    *info->manufacturer != '\0' && *info->product != '\0' ? " " : "";

	if (*info->manufacturer == '\0' && *info->product == '\0')
		snprintf(name, size, "HID %04x:%04x", info->vendor_id,
		    info->product_id);
	else
		snprintf(name, size, "%s%s%s", info->manufacturer, separator,
		    info->product);
}

bool
vhid_format_hid_uevent(const struct vhid_node_info *info, unsigned index,
    char *text, size_t size)
{
	char	name[2 * VHID_STRING_SIZE];
	int	n;

	format_hid_name(info, name, sizeof(name));

	n = snprintf(text, size,
	    "DRIVER=hid-generic\n"
	    "HID_ID=%04X:%08X:%08X\n"
	    "HID_NAME=%s\n"
	    "HID_PHYS=vhid-%u/input0\n"
	    "HID_UNIQ=%s\n"
	    "MODALIAS=hid:b%04Xg0001v%08Xp%08X\n",
	    BUS_USB, info->vendor_id, info->product_id, name, index,
	    info->serial, BUS_USB, info->vendor_id, info->product_id);

	return (n >= 0 && (size_t)n < size);
}
