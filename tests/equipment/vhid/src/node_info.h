/*
 * The description of a key: <dir>/hidraw<N>.info, lines of key=value.
 *
 * The USB strings are hex of their bytes, so that a line can carry any byte.
 * The kernel's conversion of a USB string descriptor stops at U+0000 and never
 * yields a zero byte; a zero byte here likewise ends the string.
 */

#ifndef VHID_NODE_INFO_H
#define VHID_NODE_INFO_H

#include <stdbool.h>
#include <stdint.h>

/* A USB string descriptor holds at most 126 UTF-16 units. */
enum { VHID_STRING_SIZE = 384 };

struct vhid_node_info {
	uint16_t	vendor_id;
	uint16_t	product_id;
	char		manufacturer[VHID_STRING_SIZE];
	char		product[VHID_STRING_SIZE];
	char		serial[VHID_STRING_SIZE];
	/* The node's permissions leave the user out: opening it fails. */
	bool		access_denied;
};

/*
 * Reads the info file of node `index`. vendor_id and product_id (decimal)
 * are required; manufacturer, product and serial (hex, at most
 * VHID_STRING_SIZE - 1 bytes) default to empty; "access=denied" marks a
 * node the user may not open; unknown keys are ignored.
 */
bool vhid_read_node_info(const char *dir, unsigned index,
    struct vhid_node_info *info);

#endif
