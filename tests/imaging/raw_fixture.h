// Raw-data snapshots for the tests: a camera context on the heap, snapshots taken of hand-built frames, and a
// guard that leaves nothing loaded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/raw_values.h"
#include "imaging/raw_data.h"
#include "imaging/raw_snapshot.h"

namespace tq::test {

// A camera context on the heap with the defaults of a new context.
struct HeapCamera {
    std::unique_ptr<_CAMERA> camera{new _CAMERA{}};
    explicit HeapCamera(int32_t family = kFamilyKB) {
        SetPCAMERAdefaults(camera.get());
        camera->iModelFamily = family;
        camera->ceBlack = 0;
        camera->ceWhite = 4095;
    }
    _CAMERA& operator*() { return *camera; }
    _CAMERA* operator->() { return camera.get(); }
};

// A snapshot block as kvRetrieveRaw makes it, released with free.
struct Snapshot {
    void* block = nullptr;
    uint32_t size = 0;
    Snapshot() = default;
    Snapshot(const _CAMERA& camera, const void* frame) {
        if (raw::take_snapshot(snapshot_values(camera), frame, &block, &size) != 0) block = nullptr;
    }
    Snapshot(Snapshot&& o) noexcept : block(o.block), size(o.size) { o.block = nullptr; }
    Snapshot& operator=(Snapshot&& o) noexcept {
        std::swap(block, o.block);
        std::swap(size, o.size);
        return *this;
    }
    ~Snapshot() { free(block); }
    uint8_t* bytes() { return static_cast<uint8_t*>(block); }
    uint32_t word(size_t at) const { return raw::get32(static_cast<const uint8_t*>(block), at); }
    void put(size_t at, uint32_t v) { raw::put32(bytes(), at, v); }
    std::vector<uint8_t> copy() const {
        const uint8_t* b = static_cast<const uint8_t*>(block);
        return {b, b + size};
    }
};

// Unloads the offline state when a test ends, whatever it did.
struct Unloaded {
    Unloaded() { raw_unload(); }
    ~Unloaded() { raw_unload(); }
};

} // namespace tq::test
