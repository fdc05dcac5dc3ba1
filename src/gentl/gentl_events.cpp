// GenTL new-buffer events: register and unregister, the bounded entry queue, waits for entries, flush and info.
#include <chrono>
#include <cstdio>
#include <new>

#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

constexpr size_t kEntrySize = sizeof(EVENT_NEW_BUFFER_DATA);
// A time-out of more than 32 bits of milliseconds waits as long as 32 bits allow, never a cut-off short one.
constexpr uint64_t kLongestWaitMs = 0xFFFFFFFFull;

bool is_event(const void* handle) {
    return GetModuleType(handle) == kTypeEvent;
}

// The event slot of a data stream or buffer, or null for any other handle.
EVENT_Record** event_slot(void* module, STREAM_Record** stream, int32_t* owner_type) {
    switch (GetModuleType(module)) {
    case kTypeStream:
        *stream = static_cast<STREAM_Record*>(module);
        *owner_type = kTypeStream;
        return &(*stream)->event;
    case kTypeBuffer:
        *stream = static_cast<BUFFER_Record*>(module)->stream;
        *owner_type = kTypeBuffer;
        return &static_cast<BUFFER_Record*>(module)->event;
    default:
        return nullptr;
    }
}

// Drops one reference; the last one frees the record.
void release(EVENT_Record* event) {
    bool last;
    {
        std::lock_guard hold(event->lock);
        last = --event->references == 0;
    }
    if (last) delete event;
}

EVENT_NEW_BUFFER_DATA& entry_at(EVENT_Record* e, size_t place) {
    return e->entries[(e->head + place) % kSlots];
}

} // namespace

void event_post(EVENT_Record* e, BUFFER_Record* buffer) {
    bool dropped = false;
    {
        std::lock_guard hold(e->lock);
        if (e->in_queue == static_cast<int32_t>(kSlots)) {
            // A consumer that does not take its entries loses the oldest one, never the memory behind the queue.
            e->head = (e->head + 1) % kSlots;
            --e->in_queue;
            dropped = true;
        }
        entry_at(e, e->in_queue) = {buffer, buffer->user_pointer};
        ++e->in_queue;
        ++e->fired;
    }
    e->signal.notify_one();
    if (dropped) fputs("Event queue full, oldest entry dropped\n", stderr);
}

void event_forget_buffer(EVENT_Record* e, const BUFFER_Record* buffer) {
    std::lock_guard hold(e->lock);
    int32_t kept = 0;
    for (int32_t i = 0; i < e->in_queue; ++i) {
        const EVENT_NEW_BUFFER_DATA entry = entry_at(e, i);
        if (entry.BufferHandle != buffer) entry_at(e, kept++) = entry;
    }
    e->in_queue = kept;
}

void event_unregister(EVENT_Record* e) {
    if (e->owner_type == kTypeStream)
        static_cast<STREAM_Record*>(e->owner)->event = nullptr;
    else
        static_cast<BUFFER_Record*>(e->owner)->event = nullptr;
    forget_handle(e);
    {
        std::lock_guard hold(e->lock);
        e->dead = true;
        e->in_queue = 0;
    }
    e->signal.notify_all();
    release(e);
}

} // namespace gentl

using namespace gentl;

extern "C" {

TQ_API GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE module, EVENT_TYPE type, EVENT_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine("GCRegisterEvent\n").write();
    if (!out || !module) {
        return LogLine().end(GC_ERR_INVALID_PARAMETER, "GCRegisterEvent - Error, invalid input parameters.\n");
    }
    STREAM_Record* stream = nullptr;
    int32_t owner_type = 0;
    EVENT_Record** slot = event_slot(module, &stream, &owner_type);
    if (type != EVENT_NEW_BUFFER || !slot) return GC_ERR_NOT_IMPLEMENTED;
    std::lock_guard stream_hold(stream->lock);
    if (*slot) return GC_ERR_RESOURCE_IN_USE;
    auto* e = new (std::nothrow) EVENT_Record;
    if (!e) return GC_ERR_ERROR;
    e->owner = module;
    e->owner_type = owner_type;
    e->stream = stream;
    register_handle(e, kTypeEvent);
    *slot = e;
    *out = e;
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE module, EVENT_TYPE type) {
    TreeLock hold(tree_mutex());
    LogLine("GCUnRegisterEvent\n").write();
    STREAM_Record* stream = nullptr;
    int32_t owner_type = 0;
    EVENT_Record** slot = event_slot(module, &stream, &owner_type);
    if (type != EVENT_NEW_BUFFER || !slot) return GC_ERR_NOT_IMPLEMENTED;
    std::lock_guard stream_hold(stream->lock);
    if (*slot) event_unregister(*slot);
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR EventFlush(EVENT_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine("EventFlush\n").write();
    if (!is_event(handle)) return GC_ERR_INVALID_HANDLE;
    auto* e = static_cast<EVENT_Record*>(handle);
    std::lock_guard event_hold(e->lock);
    e->in_queue = 0;
    e->head = 0;
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR EventKill(EVENT_HANDLE handle) {
    TreeLock hold(tree_mutex());
    LogLine("EventKill\n").write();
    if (!is_event(handle)) return GC_ERR_INVALID_HANDLE;
    auto* e = static_cast<EVENT_Record*>(handle);
    {
        std::lock_guard event_hold(e->lock);
        ++e->kills;
        if (e->waiters == 0) e->kill_pending = true;
    }
    e->signal.notify_all();
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR EventGetDataInfo(EVENT_HANDLE handle, const void* in, size_t in_size, EVENT_DATA_INFO_CMD command,
                                 INFO_DATATYPE* type, void* out, size_t* out_size) {
    (void)in, (void)in_size, (void)command, (void)type, (void)out, (void)out_size;
    TreeLock hold(tree_mutex());
    LogLine("EventGetDataInfo\n").write();
    return is_event(handle) ? GC_ERR_SUCCESS : GC_ERR_INVALID_HANDLE;
}

TQ_API GC_ERROR EventGetInfo(EVENT_HANDLE handle, EVENT_INFO_CMD command, INFO_DATATYPE* type, void* data,
                             size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine("EventGetInfo\n").write();
    if (!is_event(handle)) return GC_ERR_INVALID_HANDLE;
    auto* e = static_cast<EVENT_Record*>(handle);
    INFO_DATATYPE answer_type;
    size_t needed = 8;
    uint64_t value;
    {
        std::lock_guard event_hold(e->lock);
        switch (command) {
        case EVENT_EVENT_TYPE:
            answer_type = INFO_DATATYPE_INT32;
            needed = 4;
            value = static_cast<uint64_t>(e->event_type);
            break;
        case EVENT_NUM_IN_QUEUE:
            answer_type = INFO_DATATYPE_SIZET;
            value = static_cast<uint64_t>(static_cast<int64_t>(e->in_queue));
            break;
        case EVENT_NUM_FIRED:
            answer_type = INFO_DATATYPE_UINT64;
            value = static_cast<uint64_t>(e->fired);
            break;
        default:
            return GC_ERR_NOT_AVAILABLE;
        }
    }
    if (!size) return GC_ERR_INVALID_PARAMETER;
    if (!data) {
        *size = needed;
    } else {
        if (*size < needed) return GC_ERR_ERROR;
        if (needed == 4) {
            const int32_t narrow = static_cast<int32_t>(value);
            memcpy(data, &narrow, sizeof narrow);
        } else {
            memcpy(data, &value, sizeof value);
        }
    }
    if (type) *type = answer_type;
    return GC_ERR_SUCCESS;
}

TQ_API GC_ERROR EventGetData(EVENT_HANDLE handle, void* data, size_t* size, uint64_t timeout_ms) {
    LogLine line("EventGetData");
    auto* e = static_cast<EVENT_Record*>(handle);
    uint64_t kills = 0;
    {
        TreeLock hold(tree_mutex());
        if (!is_event(handle)) {
            return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Event Handle.\n");
        }
        if (!data || !size || *size < kEntrySize) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid pointer or size of the event data.\n");
        }
        std::lock_guard event_hold(e->lock);
        if (e->kill_pending) {
            e->kill_pending = false;
            return line.end(GC_ERR_ABORT, " - Error; Event wait aborted by EventKill.\n");
        }
        // The wait holds no tree lock; this reference keeps the record while the event is unregistered.
        ++e->references;
        ++e->waiters;
        kills = e->kills;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
    GC_ERROR rc = GC_ERR_SUCCESS;
    // Every end of the wait is decided under the event's lock, where it stops counting as a waiter: a kill
    // after that point is kept for the next wait.
    for (;;) {
        {
            std::unique_lock event_hold(e->lock);
            const bool woken = e->signal.wait_until(
                event_hold, deadline, [e, kills] { return e->dead || e->kills != kills || e->in_queue > 0; });
            if (!woken || e->dead || e->kills != kills) {
                --e->waiters;
                if (!woken)
                    rc = line.end(GC_ERR_TIMEOUT, " - Error; Event Timeout.\n");
                else if (e->dead)
                    rc = line.end(GC_ERR_ABORT, " - Error; Event unregistered while waiting.\n");
                else
                    rc = line.end(GC_ERR_ABORT, " - Error; Event wait aborted by EventKill.\n");
                break;
            }
        }
        // Take the entry in lock order, tree then stream then event: a buffer named by a queued entry is
        // announced on this stream, since revocation removes its entries under the same locks.
        TreeLock hold(tree_mutex());
        std::unique_lock event_hold(e->lock, std::defer_lock);
        if (e->dead) continue; // the wait above answers abort
        STREAM_Record* s = e->stream;
        std::lock_guard stream_hold(s->lock);
        event_hold.lock();
        if (e->kills != kills || e->in_queue == 0) continue; // killed, or another waiter took it first
        const EVENT_NEW_BUFFER_DATA entry = entry_at(e, 0);
        e->head = (e->head + 1) % kSlots;
        --e->in_queue;
        --e->waiters;
        event_hold.unlock();
        auto* b = static_cast<BUFFER_Record*>(entry.BufferHandle);
        if (GetModuleType(b) == kTypeBuffer && b->stream == s) {
            MutexGuard buffer_hold(b->lock, INFINITE);
            // Only a buffer in the output queue is handed over; one the consumer queued again stays queued.
            if (b->in_output_queue) {
                count_down(s->awaiting_delivery);
                b->in_output_queue = 0;
                b->queued = 0;
            }
        }
        memcpy(data, &entry, kEntrySize);
        *size = kEntrySize;
        // The call's three lines leave in one write.
        fputs("EventGetData - Got New Event, try to get Access to the Event.\n"
              "EventGetData - Got access to the Event.\n"
              "EventGetData - Event queue modified.\n",
              stderr);
        break;
    }
    release(e);
    return rc;
}

} // extern "C"
