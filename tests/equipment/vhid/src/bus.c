/*
 * The bus directory named by VHID_DIR and the nodes in it.
 */

#include <sys/stat.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus.h"

/* Reads the bus directory from the environment, builds and parses the paths of nodes and their
   info files, and lists the nodes that are present. A listing takes an index from each matching
   directory entry, confirms the node by its two files, gathers the indices in a growing array and
   sorts them at the end. Nothing is cached, so each call sees the environment and the directory as
   they are at that moment. */
bool
vhid_bus_is_enabled(void)
{
	const char *dir = getenv(VHID_DIR_VARIABLE);

	return (dir != NULL && *dir != '\0' && strlen(dir) < VHID_PATH_SIZE);
}

bool
vhid_get_bus_dir(char *dir, size_t size)
{
	const char	*value = getenv(VHID_DIR_VARIABLE);
	size_t		 len;

	if (value == NULL || *value == '\0')
		return (false);

	len = strlen(value);
	/* Stopping at one character keeps "/" itself, while "/tmp/bus//" becomes "/tmp/bus". */
	while (len > 1 && value[len - 1] == '/')
		len--;
	if (len >= size)
		return (false);

	memcpy(dir, value, len);
	dir[len] = '\0';

	return (true);
}

bool
vhid_parse_index(const char *text, const char **rest, unsigned *index)
{
	unsigned long value = 0;
	const char *p = text;

	/* "0" passes but "07" does not, so each index has a single spelling. */
	if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9'))
		return (false);

	for (; *p >= '0' && *p <= '9'; p++) {
		value = value * 10 + (unsigned long)(*p - '0');
		/* Tested after each digit, so value never exceeds 10 * 0xfffff + 9 and cannot overflow:
		   1048575 passes, 1048576 fails. */
		if (value > VHID_MAX_INDEX)
			return (false);
	}

	*rest = p;
	*index = (unsigned)value;

	return (true);
}

static bool
format_path(char *path, size_t size, const char *dir, unsigned index,
    const char *suffix)
{
	int n = snprintf(path, size, "%s/" VHID_NODE_NAME "%u%s", dir, index,
	    suffix);

	/* snprintf returns the length it needed, so n == size already means the text was cut. */
	return (n >= 0 && (size_t)n < size);
}

bool
vhid_format_node_path(const char *dir, unsigned index, char *path, size_t size)
{
	return (format_path(path, size, dir, index, ""));
}

bool
vhid_format_info_path(const char *dir, unsigned index, char *path, size_t size)
{
	return (format_path(path, size, dir, index, VHID_INFO_SUFFIX));
}

bool
vhid_match_node_path(const char *dir, const char *path, unsigned *index)
{
	const size_t	 dir_len = strlen(dir);
	const size_t	 name_len = strlen(VHID_NODE_NAME);
	const char	*rest;

	/* The slash test keeps "/tmp/bus2/hidraw0" from matching the directory "/tmp/bus". */
	if (strncmp(path, dir, dir_len) != 0 || path[dir_len] != '/' ||
	    strncmp(path + dir_len + 1, VHID_NODE_NAME, name_len) != 0)
		return (false);

	return (vhid_parse_index(path + dir_len + 1 + name_len, &rest, index) &&
	    *rest == '\0');
}

bool
vhid_node_is_present(const char *dir, unsigned index)
{
	char		path[VHID_PATH_SIZE];
	struct stat	st;

	if (!vhid_format_node_path(dir, index, path, sizeof(path)) ||
	    stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
		return (false);

	return (vhid_format_info_path(dir, index, path, sizeof(path)) &&
	    stat(path, &st) == 0 && S_ISREG(st.st_mode));
}

/* The index of a directory entry named hidraw<N> exactly. */
static bool
parse_node_name(const char *name, unsigned *index)
{
	const size_t	 name_len = strlen(VHID_NODE_NAME);
	const char	*rest;

	/* "hidraw3.info" parses as 3 but leaves ".info", so info files are not listed as nodes. */
	return (strncmp(name, VHID_NODE_NAME, name_len) == 0 &&
	    vhid_parse_index(name + name_len, &rest, index) && *rest == '\0');
}

static int
compare_indices(const void *a, const void *b)
{
	const unsigned x = *(const unsigned *)a;
	const unsigned y = *(const unsigned *)b;

	/* Subtracting the unsigned values could wrap; comparing them yields -1, 0 or 1. */
	return ((x > y) - (x < y));
}

static bool
append_index(struct vhid_node_list *list, size_t *capacity, unsigned index)
{
	if (list->count == *capacity) {
		const size_t	 grown = *capacity ? *capacity * 2 : 8;
		/* Kept apart from list->indices so that the old array can still be freed when realloc
		   fails. */
		unsigned	*indices = realloc(list->indices,
		    grown * sizeof(*indices));

		if (indices == NULL)
			return (false);
		list->indices = indices;
		*capacity = grown;
	}
	list->indices[list->count++] = index;

	return (true);
}

bool
vhid_list_nodes(const char *dir, struct vhid_node_list *list)
{
	DIR		*stream;
	struct dirent	*entry;
	size_t		 capacity = 0;
	unsigned	 index;
	bool		 ok = true;

	/* Set before opendir, so the list can be freed even after a failure. */
	list->indices = NULL;
	list->count = 0;

	if ((stream = opendir(dir)) == NULL)
		return (false);

	while (ok && (entry = readdir(stream)) != NULL) {
		if (parse_node_name(entry->d_name, &index) &&
		    vhid_node_is_present(dir, index))
			ok = append_index(list, &capacity, index);
	}
	closedir(stream);

	if (!ok) {
		vhid_free_node_list(list);
		errno = ENOMEM;
		return (false);
	}

	/* An empty list has no array, which qsort must not be given. */
	if (list->count > 1)
		qsort(list->indices, list->count, sizeof(*list->indices),
		    compare_indices);

	return (true);
}

void
vhid_free_node_list(struct vhid_node_list *list)
{
	free(list->indices);
	list->indices = NULL;
	list->count = 0;
}
