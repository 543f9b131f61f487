/*
 * read and write on a connection to a key, with the errors of a hidraw node
 * whose device went away: a write fails with ENODEV (never SIGPIPE), a read
 * fails with EIO (never returns 0 again and again).
 */

#include <sys/socket.h>
#include <sys/types.h>

#include <errno.h>
#include <stdbool.h>
#include <unistd.h>

#include "bus.h"
#include "export.h"
#include "fd_table.h"
#include "real.h"

static bool
is_node_fd(int fd)
{
	unsigned index;

	return (vhid_bus_is_enabled() && vhid_lookup_fd(fd, &index));
}

VHID_EXPORT ssize_t
read(int fd, void *buf, size_t count)
{
	ssize_t n;

	if (!is_node_fd(fd))
		return (VHID_REAL(read)(fd, buf, count));

	n = VHID_REAL(read)(fd, buf, count);
	if ((n == 0 && count > 0) || (n == -1 && errno == ECONNRESET)) {
		errno = EIO;
		return (-1);
	}

	return (n);
}

VHID_EXPORT ssize_t
write(int fd, const void *buf, size_t count)
{
	ssize_t n;

	if (!is_node_fd(fd))
		return (VHID_REAL(write)(fd, buf, count));

	n = send(fd, buf, count, MSG_NOSIGNAL);
	if (n == -1 && (errno == EPIPE || errno == ECONNRESET ||
	    errno == ENOTCONN))
		errno = ENODEV;

	return (n);
}
