// Embedded resources by id. The table is used instead of dlsym(RTLD_DEFAULT), which cannot see the
// blobs of a library that a GenTL consumer loaded with RTLD_LOCAL.
#include "platform/platform.h"
#include "platform/resources.h"

#include <dlfcn.h>

namespace {

const ResourceBlob* find_blob(int id) {
    for (int i = 0; i < kResourceBlobCount; ++i)
        if (kResourceBlobs[i].id == id) return &kResourceBlobs[i];
    return nullptr;
}

} // namespace

int GetModuleHandleEx(uint32_t flags, const void* address, HMODULE* module) {
    (void)flags;
    (void)address;
    if (module) *module = RTLD_DEFAULT;
    return 1;
}

const char* resource_name(int id) {
    const ResourceBlob* b = find_blob(id);
    return b ? b->base : "";
}

size_t SizeofResource(HMODULE module, int id) {
    (void)module;
    const ResourceBlob* b = find_blob(id);
    return b ? static_cast<size_t>(b->end - b->start) : 0;
}

const void* LoadResource(HMODULE module, int id) {
    (void)module;
    const ResourceBlob* b = find_blob(id);
    return b ? b->start : nullptr;
}
