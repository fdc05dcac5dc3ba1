// Runs a kernel test with ordinary stores and again with streaming stores, so that both store paths of every
// kernel are held to the same reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "imaging/frame_stores.h"

namespace tq::test {

// The second run opens a frame scope larger than any cache: every kernel call whose destination is aligned
// streams, whatever its own size.
template <class F> void with_both_store_kinds(F&& body) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streaming stores" : "ordinary stores");
        std::optional<FrameStores> scope;
        if (streamed) scope.emplace(SIZE_MAX / 2);
        body();
    }
}

} // namespace tq::test
