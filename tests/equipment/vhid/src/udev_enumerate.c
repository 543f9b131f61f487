/*
 * Enumeration and its list entries: the syspaths of the present nodes, in
 * ascending index order, when the hidraw subsystem (or none) is asked for.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "bus.h"
#include "export.h"
#include "real.h"
#include "sysfs.h"
#include "udev_api.h"
#include "udev_fake.h"

VHID_EXPORT struct udev_enumerate *
udev_enumerate_new(struct udev *udev)
{
	struct udev_enumerate *enumerate;

	if (!vhid_is_fake_udev_object(udev))
		return (VHID_REAL(udev_enumerate_new)(udev));

	if ((enumerate = calloc(1, sizeof(*enumerate))) == NULL)
		return (NULL);
	enumerate->tag = VHID_UDEV_TAG;
	enumerate->refs = 1;
	memcpy(enumerate->dir, udev->dir, sizeof(enumerate->dir));

	return (enumerate);
}

VHID_EXPORT struct udev_enumerate *
udev_enumerate_unref(struct udev_enumerate *enumerate)
{
	if (!vhid_is_fake_udev_object(enumerate))
		return (VHID_REAL(udev_enumerate_unref)(enumerate));

	if (--enumerate->refs == 0) {
		free(enumerate->entries);
		free(enumerate);
	}

	return (NULL);
}

VHID_EXPORT int
udev_enumerate_add_match_subsystem(struct udev_enumerate *enumerate,
    const char *subsystem)
{
	if (!vhid_is_fake_udev_object(enumerate))
		return (VHID_REAL(udev_enumerate_add_match_subsystem)(enumerate,
		    subsystem));

	if (subsystem == NULL)
		return (0);
	enumerate->filters_subsystem = true;
	if (strcmp(subsystem, "hidraw") == 0)
		enumerate->matches_hidraw = true;

	return (0);
}

/* Entries for `list`, linked in order. */
static int
fill_entries(struct udev_enumerate *enumerate,
    const struct vhid_node_list *list)
{
	struct udev_list_entry *entries;

	if ((entries = calloc(list->count, sizeof(*entries))) == NULL)
		return (-ENOMEM);

	for (size_t i = 0; i < list->count; i++) {
		entries[i].tag = VHID_UDEV_TAG;
		entries[i].next = i + 1 < list->count ? &entries[i + 1] : NULL;
		if (!vhid_format_syspath(list->indices[i], entries[i].name,
		    sizeof(entries[i].name))) {
			free(entries);
			return (-ENAMETOOLONG);
		}
	}

	enumerate->entries = entries;
	enumerate->count = list->count;

	return (0);
}

VHID_EXPORT int
udev_enumerate_scan_devices(struct udev_enumerate *enumerate)
{
	struct vhid_node_list	list;
	int			r;

	if (!vhid_is_fake_udev_object(enumerate))
		return (VHID_REAL(udev_enumerate_scan_devices)(enumerate));

	free(enumerate->entries);
	enumerate->entries = NULL;
	enumerate->count = 0;

	/* Real hidraw devices stay hidden: only the bus is listed. */
	if (enumerate->filters_subsystem && !enumerate->matches_hidraw)
		return (0);

	if (!vhid_list_nodes(enumerate->dir, &list))
		return (-errno);
	r = list.count > 0 ? fill_entries(enumerate, &list) : 0;
	vhid_free_node_list(&list);

	return (r);
}

VHID_EXPORT struct udev_list_entry *
udev_enumerate_get_list_entry(struct udev_enumerate *enumerate)
{
	if (!vhid_is_fake_udev_object(enumerate))
		return (VHID_REAL(udev_enumerate_get_list_entry)(enumerate));

	/* Like libudev: an empty list is no entry at all. */
	if (enumerate->count == 0) {
		errno = ENODATA;
		return (NULL);
	}

	return (enumerate->entries);
}

VHID_EXPORT const char *
udev_list_entry_get_name(struct udev_list_entry *entry)
{
	if (!vhid_is_fake_udev_object(entry))
		return (VHID_REAL(udev_list_entry_get_name)(entry));

	return (entry->name);
}

VHID_EXPORT struct udev_list_entry *
udev_list_entry_get_next(struct udev_list_entry *entry)
{
	if (!vhid_is_fake_udev_object(entry))
		return (VHID_REAL(udev_list_entry_get_next)(entry));

	return (entry->next);
}
