/*
 * ioctl on a connection to a key: the hidraw requests of the 'H' family are
 * answered here (the report descriptor; ENOTTY for the rest), every other
 * request goes to the socket.
 */

#include <sys/ioctl.h>

#include <linux/hid.h>
#include <linux/hidraw.h>

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <string.h>

#include "bus.h"
#include "export.h"
#include "fd_table.h"
#include "real.h"
#include "report_descriptor.h"

static int
fail(int error)
{
	errno = error;

	return (-1);
}

/* As the kernel's hidraw driver answers them. */
static int
answer_hidraw_request(unsigned long request, void *arg)
{
	struct hidraw_report_descriptor	*descriptor = arg;
	int				 size;
	__u32				 len;

	if (arg == NULL)
		return (fail(EFAULT));

	switch (request) {
	case HIDIOCGRDESCSIZE:
		size = (int)vhid_report_descriptor_size;
		memcpy(arg, &size, sizeof(size));
		return (0);
	case HIDIOCGRDESC:
		if ((len = descriptor->size) > HID_MAX_DESCRIPTOR_SIZE - 1)
			return (fail(EINVAL));
		if (len > vhid_report_descriptor_size)
			len = (__u32)vhid_report_descriptor_size;
		memcpy(descriptor->value, vhid_report_descriptor, len);
		return (0);
	default:
		return (fail(ENOTTY));
	}
}

VHID_EXPORT int
ioctl(int fd, unsigned long request, ...)
{
	va_list		 ap;
	void		*arg;
	unsigned	 index;

	/* Every request this library meets takes at most one pointer. */
	va_start(ap, request);
	arg = va_arg(ap, void *);
	va_end(ap);

	if (_IOC_TYPE(request) == 'H' && vhid_bus_is_enabled() &&
	    vhid_lookup_fd(fd, &index))
		return (answer_hidraw_request(request, arg));

	return (VHID_REAL(ioctl)(fd, request, arg));
}
