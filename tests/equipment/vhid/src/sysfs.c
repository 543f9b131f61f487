/*
 * The sysfs side of a virtual node.
 */

#include <stdio.h>
#include <string.h>

#include "bus.h"
#include "sysfs.h"

#define HIDRAW_PREFIX		VHID_SYSFS_ROOT VHID_NODE_NAME
#define BUS_USB			0x0003

/* The kernel's HID device keeps its name in 128 bytes, its serial in 64. */
enum { HID_NAME_SIZE = 128, HID_UNIQ_SIZE = 64 };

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

/*
 * Appends src to the string in dst, cut byte by byte to what fits in `size`
 * bytes, as the kernel's strlcat does (which may split a UTF-8 sequence).
 */
static void
append_cut(char *dst, size_t size, const char *src)
{
	const size_t used = strlen(dst);
	size_t len = strlen(src);

	if (used + 1 >= size)
		return;
	if (len > size - used - 1)
		len = size - used - 1;
	memcpy(dst + used, src, len);
	dst[used + len] = '\0';
}

/* The kernel names a USB HID device "<manufacturer> <product>". */
static void
format_hid_name(const struct vhid_node_info *info, char name[HID_NAME_SIZE])
{
	name[0] = '\0';
	if (*info->manufacturer == '\0' && *info->product == '\0') {
		snprintf(name, HID_NAME_SIZE, "HID %04x:%04x",
		    info->vendor_id, info->product_id);
		return;
	}
	append_cut(name, HID_NAME_SIZE, info->manufacturer);
	if (*info->manufacturer != '\0' && *info->product != '\0')
		append_cut(name, HID_NAME_SIZE, " ");
	append_cut(name, HID_NAME_SIZE, info->product);
}

bool
vhid_format_hid_uevent(const struct vhid_node_info *info, unsigned index,
    char *text, size_t size)
{
	char	name[HID_NAME_SIZE];
	char	uniq[HID_UNIQ_SIZE];
	int	n;

	format_hid_name(info, name);
	uniq[0] = '\0';
	append_cut(uniq, sizeof(uniq), info->serial);

	n = snprintf(text, size,
	    "DRIVER=hid-generic\n"
	    "HID_ID=%04X:%08X:%08X\n"
	    "HID_NAME=%s\n"
	    "HID_PHYS=vhid-%u/input0\n"
	    "HID_UNIQ=%s\n"
	    "MODALIAS=hid:b%04Xg0001v%08Xp%08X\n",
	    BUS_USB, info->vendor_id, info->product_id, name, index,
	    uniq, BUS_USB, info->vendor_id, info->product_id);

	return (n >= 0 && (size_t)n < size);
}

void
vhid_format_usb_attribute(const char *string, char attribute[VHID_STRING_SIZE])
{
	size_t len = strlen(string);

	while (len > 0 && (string[len - 1] == '\n' || string[len - 1] == '\r'))
		len--;
	memcpy(attribute, string, len);
	attribute[len] = '\0';
}
