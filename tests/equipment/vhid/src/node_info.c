/*
 * The description of a key: <dir>/hidraw<N>.info, lines of key=value.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus.h"
#include "node_info.h"

/* Reads a node's info file line by line into a zeroed structure, splitting each line at its first
   '=' and converting the value by its key. The first malformed value of a known key ends the
   reading, and success also needs both ids to have been seen. */
static bool
parse_id(const char *text, uint16_t *id)
{
	char		*end;
	unsigned long	 value;

	/* strtoul alone would accept leading blanks and a sign. */
	if (*text < '0' || *text > '9')
		return (false);
	value = strtoul(text, &end, 10);
	if (*end != '\0' || value > UINT16_MAX)
		return (false);
	*id = (uint16_t)value;

	return (true);
}

static int
hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return (c - '0');
	if (c >= 'a' && c <= 'f')
		return (c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return (c - 'A' + 10);

	return (-1);
}

/* Decodes a hex string into dst, which ends at the first zero byte. */
static bool
decode_string(char *dst, const char *hex)
{
	const size_t len = strlen(hex);

	/* Two digits make one byte, and the strict bound leaves room for the terminator: at most 766
	   digits for 383 bytes. */
	if (len % 2 != 0 || len / 2 >= VHID_STRING_SIZE)
		return (false);
	for (size_t i = 0; i < len / 2; i++) {
		const int high = hex_digit(hex[2 * i]);
		const int low = hex_digit(hex[2 * i + 1]);

		if (high < 0 || low < 0)
			return (false);
		/* "4b" gives 4 << 4 | 11, which is 0x4b or 'K'. */
		dst[i] = (char)(high << 4 | low);
	}
	dst[len / 2] = '\0';

	return (true);
}

/* Applies one line; false for a malformed value of a known key. */
static bool
apply_line(struct vhid_node_info *info, char *line, bool *has_vendor,
    bool *has_product)
{
	char *value = strchr(line, '=');

	if (value == NULL)
		return (true);
	*value++ = '\0';

	/* The result is both recorded and returned; a repeated key overwrites the earlier value. */
	if (strcmp(line, "vendor_id") == 0)
		return (*has_vendor = parse_id(value, &info->vendor_id));
	if (strcmp(line, "product_id") == 0)
		return (*has_product = parse_id(value, &info->product_id));
	if (strcmp(line, "manufacturer") == 0)
		return (decode_string(info->manufacturer, value));
	if (strcmp(line, "product") == 0)
		return (decode_string(info->product, value));
	if (strcmp(line, "serial") == 0)
		return (decode_string(info->serial, value));
	if (strcmp(line, "access") == 0) {
		info->access_denied = strcmp(value, "denied") == 0;
		return (true);
	}

	return (true);
}

bool
vhid_read_node_info(const char *dir, unsigned index,
    struct vhid_node_info *info)
{
	char	 path[VHID_PATH_SIZE];
	FILE	*file;
	char	*line = NULL;
	size_t	 capacity = 0;
	ssize_t	 len;
	bool	 has_vendor = false;
	bool	 has_product = false;
	bool	 ok = true;

	memset(info, 0, sizeof(*info));

	if (!vhid_format_info_path(dir, index, path, sizeof(path)) ||
	    (file = fopen(path, "re")) == NULL)
		return (false);

	while (ok && (len = getline(&line, &capacity, file)) > 0) {
		/* The last line may lack its line end, so it is cut only when there. */
		if (line[len - 1] == '\n')
			line[--len] = '\0';
		ok = apply_line(info, line, &has_vendor, &has_product);
	}

	/* getline reuses and grows this one buffer, which is freed once after the loop. */
	free(line);
	fclose(file);

	return (ok && has_vendor && has_product);
}
