/*
 * Gives debugPrint an empty body, so messages passed here vanish.
 */
#include "app/debug_print.h"

void debugPrint(const char* /*message*/) {}
