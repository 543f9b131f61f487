/*
 * The definitions our hooks stand in front of.
 */

#ifndef VHID_REAL_H
#define VHID_REAL_H

/* The next definition of `name` after this library (libc's or libudev's). */
void *vhid_find_real(const char *name);

/* The real `function`, typed like our own definition of it. */
#define VHID_REAL(function) ((__typeof__(&(function)))vhid_find_real(#function))

#endif
