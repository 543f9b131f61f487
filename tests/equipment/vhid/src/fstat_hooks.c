/*
 * fstat and fstat64 of a connection to a key describe a hidraw character
 * device, number (VHID_NODE_MAJOR, N): libfido2 checks S_ISCHR, and hidapi
 * finds the udev device by that number.
 */

/* These hooks define fstat and fstat64 themselves: no renaming. */
#undef _FILE_OFFSET_BITS

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <stdbool.h>

#include "bus.h"
#include "export.h"
#include "fd_table.h"
#include "real.h"
#include "sysfs.h"

/* Takes the fields one by one: struct stat and struct stat64 share them. */
static void
describe_node(unsigned index, mode_t *mode, dev_t *rdev, off_t *size)
{
	*mode = S_IFCHR | S_IRUSR | S_IWUSR;
	*rdev = makedev(VHID_NODE_MAJOR, index);
	*size = 0;
}

static bool
is_node_fd(int fd, unsigned *index)
{
	return (vhid_bus_is_enabled() && vhid_lookup_fd(fd, index));
}

VHID_EXPORT int
fstat(int fd, struct stat *st)
{
	unsigned index;

	if (VHID_REAL(fstat)(fd, st) != 0)
		return (-1);
	if (is_node_fd(fd, &index))
		describe_node(index, &st->st_mode, &st->st_rdev, &st->st_size);

	return (0);
}

VHID_EXPORT int
fstat64(int fd, struct stat64 *st)
{
	unsigned index;

	if (VHID_REAL(fstat64)(fd, st) != 0)
		return (-1);
	if (is_node_fd(fd, &index))
		describe_node(index, &st->st_mode, &st->st_rdev, &st->st_size);

	return (0);
}
