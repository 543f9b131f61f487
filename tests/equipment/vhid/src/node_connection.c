/*
 * Opening a virtual node: one connection to the key's socket.
 */

#include <sys/socket.h>
#include <sys/un.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "fd_table.h"
#include "node_connection.h"
#include "real.h"

/* Connects a socket to a node's path and enters the descriptor in the table, so that the hooks
   recognise it later. A failure after the socket exists goes through one helper, which closes it
   and sets errno last, since close may change it. */
static int
fail_connection(int fd, int error)
{
	VHID_REAL(close)(fd);
	errno = error;

	return (-1);
}

int
vhid_connect_node(const char *path, unsigned index, int flags)
{
	struct sockaddr_un	address = { .sun_family = AF_UNIX };
	const size_t		len = strlen(path);
	/* SOCK_SEQPACKET keeps message boundaries, so one write arrives as one message. */
	const int		type = SOCK_SEQPACKET |
	    ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
	int			fd;

	if (len >= sizeof(address.sun_path)) {
		errno = ENAMETOOLONG;
		return (-1);
	}
	memcpy(address.sun_path, path, len + 1);

	if ((fd = socket(AF_UNIX, type, 0)) == -1)
		return (-1);

	/* Connect blocking: a key's backlog may be full for a moment. */
	if (connect(fd, (const struct sockaddr *)&address, sizeof(address))
	    == -1) {
		const int error = errno;

		return (fail_connection(fd, error == ECONNREFUSED ||
		    error == ENOENT ? ENXIO : error));
	}

	/* Set only now, since a nonblocking connect could fail with EAGAIN on a full backlog. */
	if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, O_NONBLOCK) == -1)
		return (fail_connection(fd, errno));

	if (!vhid_register_fd(fd, index))
		return (fail_connection(fd, errno));

	return (fd);
}
