/* Stand-ins for onnxruntime that the loader must refuse: built once per
   fault (another version, no API version 30, no entry point, an empty
   function table). */
#include <stddef.h>
#include <stdint.h>

struct Base {
    const void* (*get_api)(uint32_t);
    const char* (*version)(void);
};

static const void* table[256];

static const void* get_api(uint32_t v) {
#ifdef FAKE_NO_API
    (void)v;
    return NULL;
#else
    return v == 30 ? table : NULL;
#endif
}

static const char* version(void) { return FAKE_VERSION; }

static const struct Base base = {get_api, version};

#ifndef FAKE_NO_ENTRY
const struct Base* OrtGetApiBase(void) { return &base; }
#endif
