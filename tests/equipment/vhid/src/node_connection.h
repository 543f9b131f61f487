/*
 * Opening a virtual node: one connection to the key's socket.
 */

#ifndef VHID_NODE_CONNECTION_H
#define VHID_NODE_CONNECTION_H

/*
 * Like open(2) of a hidraw node, honouring O_CLOEXEC and O_NONBLOCK. A node
 * with no listener fails with ENXIO, as a node whose device is gone.
 */
int vhid_connect_node(const char *path, unsigned index, int flags);

#endif
