// Built into the tests only with AddressSanitizer: the preloaded library
// precedes ASan's runtime in the library list, which ASan otherwise refuses.

extern "C" const char* __asan_default_options()
{
    return "verify_asan_link_order=0";
}
