/*
 * The open family and close. While the bus is enabled, a virtual node opens as
 * a connection to its key and a file of the fake sysfs opens as a memory file;
 * every other path goes to libc untouched.
 */

/* These hooks define open and open64 themselves: no renaming, no wrappers. */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <sys/types.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <unistd.h>

#include "bus.h"
#include "export.h"
#include "fd_table.h"
#include "node_connection.h"
#include "node_info.h"
#include "real.h"
#include "sysfs.h"
#include "sysfs_file.h"

/* glibc's checked open, which fortified callers reach instead of open. */
int __open_2(const char *path, int flags);

/* Whether the caller passed a mode argument after the flags. */
static bool
has_mode(int flags)
{
	return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE);
}

/*
 * A node opens as a connection to its key, unless its permissions leave the
 * user out, as a hidraw node's mode and group may: then the kernel refuses
 * the open before any key hears of it.
 */
static int
open_node(const char *dir, const char *path, unsigned index, int flags)
{
	struct vhid_node_info	info;

	if (vhid_read_node_info(dir, index, &info) && info.access_denied) {
		errno = EACCES;
		return (-1);
	}

	return (vhid_connect_node(path, index, flags));
}

/* Sets *fd and returns true when `path` belongs to the bus. */
static bool
open_on_bus(const char *path, int flags, int *fd)
{
	char			dir[VHID_PATH_SIZE];
	unsigned		index;
	enum vhid_sysfs_file	file;

	if (path == NULL || !vhid_get_bus_dir(dir, sizeof(dir)))
		return (false);

	if (vhid_match_node_path(dir, path, &index))
		*fd = open_node(dir, path, index, flags);
	else if (vhid_parse_sysfs_file_path(path, &index, &file))
		*fd = vhid_open_sysfs_file(dir, index, file, flags);
	else
		return (false);

	return (true);
}

/*
 * The one hook of the open family: a bus path opens on the bus, anything else
 * goes to libc's openat with the caller's arguments (open and open64 are
 * openat from the current directory). `mode` counts only when the flags ask
 * for one.
 */
static int
open_from(int dirfd, const char *path, int flags, mode_t mode)
{
	int	fd;

	/* Bus paths are what the bus reported: absolute, or from the cwd. */
	if ((dirfd == AT_FDCWD || (path != NULL && *path == '/')) &&
	    open_on_bus(path, flags, &fd))
		return (fd);

	return (VHID_REAL(openat)(dirfd, path, flags, mode));
}

/* The mode argument that follows the flags, when the flags call for one. */
#define MODE_AFTER(flags, mode)						\
	do {								\
		va_list ap;						\
		if (has_mode(flags)) {					\
			va_start(ap, flags);				\
			(mode) = va_arg(ap, mode_t);			\
			va_end(ap);					\
		}							\
	} while (0)

VHID_EXPORT int
open(const char *path, int flags, ...)
{
	mode_t	mode = 0;

	MODE_AFTER(flags, mode);
	return (open_from(AT_FDCWD, path, flags, mode));
}

VHID_EXPORT int
open64(const char *path, int flags, ...)
{
	mode_t	mode = 0;

	MODE_AFTER(flags, mode);
	return (open_from(AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

VHID_EXPORT int
openat(int dirfd, const char *path, int flags, ...)
{
	mode_t	mode = 0;

	MODE_AFTER(flags, mode);
	return (open_from(dirfd, path, flags, mode));
}

VHID_EXPORT int
__open_2(const char *path, int flags)
{
	return (open_from(AT_FDCWD, path, flags, 0));
}

VHID_EXPORT int
close(int fd)
{
	vhid_forget_fd(fd);

	return (VHID_REAL(close)(fd));
}
