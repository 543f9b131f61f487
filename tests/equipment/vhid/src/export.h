/*
 * The library builds with hidden visibility; only the hooks are exported.
 */

#ifndef VHID_EXPORT_H
#define VHID_EXPORT_H

#define VHID_EXPORT __attribute__((visibility("default")))

#endif
