// The module type of a handle found by walking the whole handle tree, slot by slot: the reference that the
// producer's registry must agree with (tests) and the cost it avoids (benchmarks).
#pragma once

#include "gentl/gentl_lib.h"

namespace gentl_test {

// Compares addresses only: a freed handle is never read. Call under the tree lock.
inline int32_t walk_module_type(const void* handle) {
    using namespace gentl;
    if (!handle) return kTypeNone;
    const TL_Record* system = lib().system;
    if (!system) return kTypeNone;
    if (handle == system) return kTypeSystem;
    for (const IF_Record* iface : system->interfaces) {
        if (!iface) continue;
        if (handle == iface) return kTypeInterface;
        for (const DEV_Record* device : iface->devices) {
            if (!device) continue;
            if (handle == device) return kTypeDevice;
            if (device->remote_port && handle == device->remote_port) return kTypeRemotePort;
            for (const STREAM_Record* stream : device->streams) {
                if (!stream) continue;
                if (stream->event && handle == stream->event) return kTypeEvent;
                if (handle == stream) return kTypeStream;
                for (const BUFFER_Record* buffer : stream->buffers) {
                    if (!buffer) continue;
                    if (handle == buffer) return kTypeBuffer;
                    if (buffer->event && handle == buffer->event) return kTypeEvent;
                }
            }
        }
    }
    return kTypeNone;
}

} // namespace gentl_test
