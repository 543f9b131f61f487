/*
 * The definitions our hooks stand in front of.
 *
 * Looked up at each call rather than cached: the library keeps no global
 * state beyond its descriptor table, and a lookup costs far less than the
 * system call that usually follows it.
 */

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "real.h"

void *
vhid_find_real(const char *name)
{
	void *real = dlsym(RTLD_NEXT, name);

	if (real == NULL) {
		/* A hook without its real function cannot behave like it. */
		fprintf(stderr, "vhid: no definition of %s after the preload\n",
		    name);
		abort();
	}

	return real;
}
