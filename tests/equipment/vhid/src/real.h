/*
 * The definitions our hooks stand in front of.
 */

#ifndef VHID_REAL_H
#define VHID_REAL_H

/* The next definition of `name` after this library (libc's or libudev's). */
void *vhid_find_real(const char *name);

/*
 * The real `function`, typed like our own definition of it: looked up at a
 * call site's first use and kept there. A hook may run in a signal handler
 * of the program (the PIN prompt's write and change the terminal) that
 * interrupted a lookup: dlsym takes the loader's lock, so the handler must
 * find the definition without it.
 */
#define VHID_REAL(function) (__extension__({					\
	static __typeof__(&(function)) vhid_real_;				\
	__typeof__(&(function)) vhid_found_ =					\
	    __atomic_load_n(&vhid_real_, __ATOMIC_ACQUIRE);			\
	if (vhid_found_ == NULL) {						\
		vhid_found_ = (__typeof__(&(function)))vhid_find_real(#function); \
		__atomic_store_n(&vhid_real_, vhid_found_, __ATOMIC_RELEASE);	\
	}									\
	vhid_found_;								\
}))

#endif
