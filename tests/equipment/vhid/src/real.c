/*
 * The definitions our hooks stand in front of, looked up once per call site
 * (see VHID_REAL).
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
