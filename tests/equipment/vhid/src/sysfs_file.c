/*
 * Opening the files of the fake sysfs: a memory file with their contents.
 */

#include <sys/mman.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "bus.h"
#include "node_info.h"
#include "real.h"
#include "report_descriptor.h"
#include "sysfs_file.h"

/* A read-only memory file holding `size` bytes, positioned at the start. */
static int
open_memory_file(const char *name, const void *data, size_t size, int flags)
{
	const unsigned	memfd_flags = (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0;
	int		fd;
	int		saved_errno;

	if ((fd = memfd_create(name, memfd_flags)) == -1)
		return (-1);

	/* pwrite leaves the offset at 0, where the reader starts. */
	if (pwrite(fd, data, size, 0) != (ssize_t)size) {
		saved_errno = errno;
		VHID_REAL(close)(fd);
		errno = saved_errno ? saved_errno : EIO;
		return (-1);
	}

	if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
		saved_errno = errno;
		VHID_REAL(close)(fd);
		errno = saved_errno;
		return (-1);
	}

	return (fd);
}

int
vhid_open_sysfs_file(const char *dir, unsigned index,
    enum vhid_sysfs_file file, int flags)
{
	struct vhid_node_info	info;
	char			uevent[VHID_UEVENT_SIZE];

	/* Sysfs attributes of these kinds are read-only. */
	if ((flags & O_ACCMODE) != O_RDONLY) {
		errno = EACCES;
		return (-1);
	}

	if (!vhid_node_is_present(dir, index) ||
	    !vhid_read_node_info(dir, index, &info)) {
		errno = ENOENT;
		return (-1);
	}

	switch (file) {
	case VHID_SYSFS_REPORT_DESCRIPTOR:
		return (open_memory_file("vhid-report_descriptor",
		    vhid_report_descriptor, vhid_report_descriptor_size,
		    flags));
	case VHID_SYSFS_UEVENT:
		if (!vhid_format_hid_uevent(&info, index, uevent,
		    sizeof(uevent))) {
			errno = EIO;
			return (-1);
		}
		return (open_memory_file("vhid-uevent", uevent,
		    strlen(uevent), flags));
	}

	errno = ENOENT;
	return (-1);
}
