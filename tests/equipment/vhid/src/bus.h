/*
 * The bus directory named by VHID_DIR and the nodes in it.
 *
 * A node is the listening socket <dir>/hidraw<N>; the text file
 * <dir>/hidraw<N>.info beside it describes the key behind it.
 */

#ifndef VHID_BUS_H
#define VHID_BUS_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>

#define VHID_DIR_VARIABLE	"VHID_DIR"
#define VHID_NODE_NAME		"hidraw"
#define VHID_INFO_SUFFIX	".info"

enum { VHID_PATH_SIZE = PATH_MAX };

/* Node indices are minor numbers: 20 bits. */
#define VHID_MAX_INDEX		0xfffffu

struct vhid_node_list {
	unsigned	*indices;	/* ascending */
	size_t		 count;
};

/*
 * True while VHID_DIR names a directory: read at every call, so that a program
 * may set it after it started. vhid_get_bus_dir succeeds exactly then.
 */
bool vhid_bus_is_enabled(void);

/* VHID_DIR without trailing slashes; false when unset, empty or too long. */
bool vhid_get_bus_dir(char *dir, size_t size);

/* Strict decimal, no sign, no leading zero; *rest points past the digits. */
bool vhid_parse_index(const char *text, const char **rest, unsigned *index);

bool vhid_format_node_path(const char *dir, unsigned index, char *path,
    size_t size);
bool vhid_format_info_path(const char *dir, unsigned index, char *path,
    size_t size);

/* True when `path` is exactly <dir>/hidraw<N>. */
bool vhid_match_node_path(const char *dir, const char *path, unsigned *index);

/* A node is present when its socket and its info file both exist. */
bool vhid_node_is_present(const char *dir, unsigned index);

/* The present nodes in ascending index order; free with vhid_free_node_list. */
bool vhid_list_nodes(const char *dir, struct vhid_node_list *list);
void vhid_free_node_list(struct vhid_node_list *list);

#endif
