/*
 * Opening the files of the fake sysfs: a memory file with their contents.
 */

#ifndef VHID_SYSFS_FILE_H
#define VHID_SYSFS_FILE_H

#include "sysfs.h"

/* Like open(2): a descriptor, or -1 with errno (ENOENT for a gone node). */
int vhid_open_sysfs_file(const char *dir, unsigned index,
    enum vhid_sysfs_file file, int flags);

#endif
