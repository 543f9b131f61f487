/*
 * The HID report descriptor of every virtual key.
 */

#ifndef VHID_REPORT_DESCRIPTOR_H
#define VHID_REPORT_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>

extern const uint8_t	vhid_report_descriptor[];
extern const size_t	vhid_report_descriptor_size;

#endif
