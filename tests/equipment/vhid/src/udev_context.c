/*
 * The udev context: fake while the bus is enabled at udev_new.
 */

#include <errno.h>
#include <stdlib.h>

#include "bus.h"
#include "export.h"
#include "real.h"
#include "udev_api.h"
#include "udev_fake.h"

VHID_EXPORT struct udev *
udev_new(void)
{
	struct udev *udev;

	if (!vhid_bus_is_enabled())
		return (VHID_REAL(udev_new)());

	if ((udev = calloc(1, sizeof(*udev))) == NULL)
		return (NULL);
	udev->tag = VHID_UDEV_TAG;
	udev->refs = 1;
	if (!vhid_get_bus_dir(udev->dir, sizeof(udev->dir))) {
		free(udev);
		errno = ENAMETOOLONG;
		return (NULL);
	}

	return (udev);
}

VHID_EXPORT struct udev *
udev_unref(struct udev *udev)
{
	if (!vhid_is_fake_udev_object(udev))
		return (VHID_REAL(udev_unref)(udev));

	if (--udev->refs == 0)
		free(udev);

	return (NULL);
}
