/*
 * The descriptors that are connections to virtual nodes.
 *
 * The only shared state of the library: hidapi and libfido2 may open, use
 * and close nodes from several threads.
 */

#ifndef VHID_FD_TABLE_H
#define VHID_FD_TABLE_H

#include <stdbool.h>

/* Fails with EMFILE when the table is full. */
bool vhid_register_fd(int fd, unsigned index);

/*
 * True when `fd` is a registered connection, with its node index. An entry
 * whose descriptor was closed behind our back (and whose number now names
 * another file) is dropped instead.
 */
bool vhid_lookup_fd(int fd, unsigned *index);

void vhid_forget_fd(int fd);

#endif
