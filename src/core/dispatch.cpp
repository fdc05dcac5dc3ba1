// The kv dispatch pattern: handle and access checks, attachment with the family table.
#include "core/dispatch.h"

#include <atomic>

namespace {

std::atomic<TableFiller> g_restricted_filler{fill_restricted_table};

} // namespace

int kv_check_handle(void* handle) {
    if (!device_is_valid(handle)) return KV_ERR_INVALID_HANDLE;
    return static_cast<_DEVICE*>(handle)->access != kAccessOwner ? KV_ERR_ACCESS : KV_SUCCESS;
}

KvAttach::KvAttach(void* handle, int lock) : handle_(handle), guard_(handle, lock) {
    if (!guard_) return;
    local_ = camera_local(dev());
    if (!local_) return;
    // A process that does not own the camera has its own table, filled from the model on first use; so
    // has one that took over the owner's role of a camera brought up by another process. It is filled once, under
    // the state lock, also for a call that attaches without it (kvIsAcquisition): two first calls on two threads
    // would otherwise fill it at once, one of them rewriting the entries the other calls through.
    std::atomic_ref<bool> filled(local_->table_filled);
    if ((dev()->access != kAccessOwner || local_->table_from_model) && !filled.load()) {
        StateLock state(handle);
        TableFiller fill = g_restricted_filler.load();
        if (fill && !filled.load()) {
            fill(dev(), guard_.get());
            filled.store(true);
        }
    }
    table_ = &local_->table;
}

void set_restricted_table_filler(TableFiller filler) {
    g_restricted_filler = filler;
}

namespace {

std::atomic<CorrectionEvaluator> g_correction_evaluator{kvEvaluateCorrectionPixels};

} // namespace

int evaluate_correction(void* handle, BADPIXELSTATISTICS* statistics, int colour) {
    return g_correction_evaluator.load()(handle, statistics, colour);
}

void set_correction_evaluator(CorrectionEvaluator evaluator) {
    g_correction_evaluator = evaluator ? evaluator : kvEvaluateCorrectionPixels;
}
