/*
 * The sysfs side of a virtual node: its device paths, the uevent text of its
 * HID device and the files under <syspath>/device that hidapi reads.
 *
 * Device paths live under VHID_SYSFS_ROOT, which exists on no system, so
 * they never name a real device.
 */

#ifndef VHID_SYSFS_H
#define VHID_SYSFS_H

#include <stdbool.h>
#include <stddef.h>

#include "node_info.h"

#define VHID_SYSFS_ROOT		"/sys/devices/virtual/vhid/"

/* The character device number of node N: (VHID_NODE_MAJOR, N). */
#define VHID_NODE_MAJOR		511

enum vhid_sysfs_file {
	VHID_SYSFS_REPORT_DESCRIPTOR,
	VHID_SYSFS_UEVENT,
};

/* Room for the longest syspath of a node or of one of its parents. */
enum { VHID_SYSPATH_SIZE = 128 };

/* Room for the uevent text of the longest strings an info file may hold. */
enum { VHID_UEVENT_SIZE = 2048 };

/* <root>hidraw<N>: the syspath of the hidraw device of node N. */
bool vhid_format_syspath(unsigned index, char *path, size_t size);
bool vhid_parse_syspath(const char *path, unsigned *index);

/* <root>hidraw<N>/device/{report_descriptor,uevent}. */
bool vhid_parse_sysfs_file_path(const char *path, unsigned *index,
    enum vhid_sysfs_file *file);

/*
 * The uevent attribute of the node's HID device, as the kernel writes it for
 * a USB key: HID_ID with bus 3 and upper-case hex ids, HID_NAME (the USB
 * strings cut to 127 bytes), HID_UNIQ (the serial cut to 63 bytes). Their
 * bytes go in as they are, a line end too.
 */
bool vhid_format_hid_uevent(const struct vhid_node_info *info, unsigned index,
    char *text, size_t size);

/*
 * A USB string as libudev reads its sysfs attribute: the kernel writes it
 * with a line end, and libudev drops every trailing CR and LF.
 */
void vhid_format_usb_attribute(const char *string,
    char attribute[VHID_STRING_SIZE]);

#endif
