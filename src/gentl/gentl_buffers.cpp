// GenTL buffers: announce, allocate, queue, flush and revoke, and the buffer and stream information queries.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

// A buffer lock is held only for a flag change or one image copy, so the consumer's own waits on it end.
constexpr uint32_t kFlushLockMs = 3000;
// Waits with this limit never time out, so DSQueueBuffer and DSGetBufferInfo go on without testing
// held(), as flush_buffers must.
constexpr uint32_t kReadLockMs = INFINITE;

// Stream and buffer handles are bare record pointers, so the entry points check the registered
// type before they read through one. DSClose and free_buffer drop a handle from the register
// before they delete its record.
bool is_stream(const void* handle) {
    return GetModuleType(handle) == kTypeStream;
}

bool is_buffer(const void* handle) {
    return GetModuleType(handle) == kTypeBuffer;
}

// Used for the log text. The default stands for ACQ_QUEUE_ALL_DISCARD, because DSFlushQueue turns
// larger values away before it asks for a name.
const char* flush_name(ACQ_QUEUE_TYPE operation) {
    switch (operation) {
    case ACQ_QUEUE_INPUT_TO_OUTPUT:
        return "ACQ_QUEUE_INPUT_TO_OUTPUT";
    case ACQ_QUEUE_OUTPUT_DISCARD:
        return "ACQ_QUEUE_OUTPUT_DISCARD";
    case ACQ_QUEUE_ALL_TO_INPUT:
        return "ACQ_QUEUE_ALL_TO_INPUT";
    case ACQ_QUEUE_UNQUEUED_TO_INPUT:
        return "ACQ_QUEUE_UNQUEUED_TO_INPUT";
    default:
        return "ACQ_QUEUE_ALL_DISCARD";
    }
}

// One buffer-information answer: its type, its value (numbers) or text (strings).
struct BufferAnswer {
    const char* name;
    INFO_DATATYPE type;
    uint64_t value = 0;
    const char* text = nullptr;
};

// Turns a command into a log name, a data type and a value read from the record. The default is
// BUFFER_INFO_FILENAME, since DSGetBufferInfo refuses higher commands first. Numbers are copied,
// but `text` points into the record, so the caller must keep the buffer's lock until it has copied
// the string.
BufferAnswer buffer_answer(const BUFFER_Record& b, BUFFER_INFO_CMD command) {
    // Pointers share the 64-bit value field with the numbers; uintptr_t is unsigned, so a narrower
    // address is widened with zeros.
    auto ptr = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
    switch (command) {
    case BUFFER_INFO_BASE:
        return {"BUFFER_INFO_BASE", INFO_DATATYPE_PTR, ptr(b.memory)};
    case BUFFER_INFO_SIZE:
        return {"BUFFER_INFO_SIZE", INFO_DATATYPE_SIZET, b.size};
    case BUFFER_INFO_USER_PTR:
        return {"BUFFER_INFO_USER_PTR", INFO_DATATYPE_PTR, ptr(b.user_pointer)};
    case BUFFER_INFO_TIMESTAMP:
        return {"BUFFER_INFO_TIMESTAMP", INFO_DATATYPE_UINT64, b.time_stamp};
    case BUFFER_INFO_NEW_DATA:
        return {"BUFFER_INFO_NEW_DATA", INFO_DATATYPE_BOOL8, b.new_data};
    case BUFFER_INFO_IS_QUEUED:
        return {"BUFFER_INFO_IS_QUEUED", INFO_DATATYPE_BOOL8, b.queued};
    case BUFFER_INFO_IS_ACQUIRING:
        return {"BUFFER_INFO_IS_ACQUIRING", INFO_DATATYPE_BOOL8, b.acquiring};
    case BUFFER_INFO_IS_INCOMPLETE:
        return {"BUFFER_INFO_IS_INCOMPLETE", INFO_DATATYPE_BOOL8, b.incomplete};
    case BUFFER_INFO_TLTYPE:
        return {"BUFFER_INFO_TLTYPE", INFO_DATATYPE_STRING, 0, b.tl_type};
    case BUFFER_INFO_SIZE_FILLED:
        return {"BUFFER_INFO_SIZE_FILLED", INFO_DATATYPE_SIZET, b.size_filled};
    case BUFFER_INFO_WIDTH:
        return {"BUFFER_INFO_WIDTH", INFO_DATATYPE_SIZET, b.width};
    case BUFFER_INFO_HEIGHT:
        return {"BUFFER_INFO_HEIGHT", INFO_DATATYPE_SIZET, b.height};
    case BUFFER_INFO_XOFFSET:
        return {"BUFFER_INFO_XOFFSET", INFO_DATATYPE_SIZET, b.x_offset};
    case BUFFER_INFO_YOFFSET:
        return {"BUFFER_INFO_YOFFSET", INFO_DATATYPE_SIZET, b.y_offset};
    case BUFFER_INFO_XPADDING:
        return {"BUFFER_INFO_XPADDING", INFO_DATATYPE_SIZET, b.x_padding};
    case BUFFER_INFO_YPADDING:
        return {"BUFFER_INFO_YPADDING", INFO_DATATYPE_SIZET, b.y_padding};
    case BUFFER_INFO_FRAMEID:
        return {"BUFFER_INFO_FRAMEID", INFO_DATATYPE_UINT64, b.frame_id};
    case BUFFER_INFO_IMAGEPRESENT:
        return {"BUFFER_INFO_IMAGEPRESENT", INFO_DATATYPE_BOOL8, b.image_present};
    case BUFFER_INFO_IMAGEOFFSET:
        return {"BUFFER_INFO_IMAGEOFFSET", INFO_DATATYPE_SIZET, b.image_offset};
    case BUFFER_INFO_PAYLOADTYPE:
        return {"BUFFER_INFO_PAYLOADTYPE", INFO_DATATYPE_SIZET, b.payload_type};
    case BUFFER_INFO_PIXELFORMAT:
        return {"BUFFER_INFO_PIXELFORMAT", INFO_DATATYPE_UINT64, b.pixel_format};
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE:
        return {"BUFFER_INFO_PIXELFORMAT_NAMESPACE", INFO_DATATYPE_UINT64, b.pixel_format_namespace};
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT:
        return {"BUFFER_INFO_DELIVERED_IMAGEHEIGHT", INFO_DATATYPE_SIZET, b.delivered_image_height};
    case BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE:
        return {"BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE", INFO_DATATYPE_SIZET, b.delivered_chunk_payload_size};
    case BUFFER_INFO_CHUNKLAYOUTID:
        return {"BUFFER_INFO_CHUNKLAYOUTID", INFO_DATATYPE_UINT64, b.chunk_layout_id};
    default:
        return {"BUFFER_INFO_FILENAME", INFO_DATATYPE_STRING, 0, b.file_name};
    }
}

// Like BufferAnswer, except that a type of 0 makes DSGetInfo return GC_ERR_NOT_IMPLEMENTED once
// the name is logged.
struct StreamAnswer {
    const char* name;
    INFO_DATATYPE type; // 0: not implemented
    uint64_t value = 0;
    const char* text = nullptr;
};

// The counters are atomics loaded one per call, so DSGetInfo needs no stream lock. Two queries in
// a row can see different moments of a running acquisition, so queued and awaiting counts read one
// after the other need not match. The default is STREAM_INFO_BUF_ALIGNMENT, the highest command
// DSGetInfo lets through.
StreamAnswer stream_answer(const STREAM_Record& s, STREAM_INFO_CMD command) {
    switch (command) {
    case STREAM_INFO_ID:
        return {"STREAM_INFO_ID", INFO_DATATYPE_STRING, 0, s.id};
    case STREAM_INFO_NUM_DELIVERED:
        return {"STREAM_INFO_NUM_DELIVERED", INFO_DATATYPE_UINT64, s.delivered.load()};
    case STREAM_INFO_NUM_UNDERRUN:
        return {"STREAM_INFO_NUM_UNDERRUN", INFO_DATATYPE_UINT64, s.underrun.load()};
    case STREAM_INFO_NUM_ANNOUNCED:
        return {"STREAM_INFO_NUM_ANNOUNCED", INFO_DATATYPE_SIZET, s.announced.load()};
    case STREAM_INFO_NUM_QUEUED:
        return {"STREAM_INFO_NUM_QUEUED", INFO_DATATYPE_SIZET, s.queued.load()};
    case STREAM_INFO_NUM_AWAIT_DELIVERY:
        return {"STREAM_INFO_NUM_AWAIT_DELIVERY", INFO_DATATYPE_SIZET, s.awaiting_delivery.load()};
    case STREAM_INFO_NUM_STARTED:
        return {"STREAM_INFO_NUM_STARTED", INFO_DATATYPE_UINT64, s.started.load()};
    case STREAM_INFO_PAYLOAD_SIZE:
        return {"STREAM_INFO_PAYLOAD_SIZE", INFO_DATATYPE_SIZET, s.payload_size.load()};
    case STREAM_INFO_IS_GRABBING:
        return {"STREAM_INFO_IS_GRABBING", INFO_DATATYPE_BOOL8, s.grabbing.load()};
    case STREAM_INFO_DEFINES_PAYLOADSIZE:
        return {"STREAM_INFO_DEFINES_PAYLOADSIZE", INFO_DATATYPE_BOOL8, s.defines_payload_size};
    case STREAM_INFO_TLTYPE:
        return {"STREAM_INFO_TLTYPE", INFO_DATATYPE_STRING, 0, s.tl_type};
    case STREAM_INFO_NUM_CHUNKS_MAX:
        return {"STREAM_INFO_NUM_CHUNKS_MAX", 0};
    case STREAM_INFO_BUF_ANNOUNCE_MIN:
        return {"STREAM_INFO_BUF_ANNOUNCE_MIN", 0};
    default:
        return {"STREAM_INFO_BUF_ALIGNMENT", 0};
    }
}

// Bytes that store_number writes for the type: 1 for BOOL8, and 8 for the PTR, SIZET and UINT64
// answers. The two functions must agree, as callers compare the consumer's buffer size with this
// width.
size_t number_width(INFO_DATATYPE type) {
    return type == INFO_DATATYPE_BOOL8 ? 1 : 8;
}

// Does no size check of its own: the caller must have compared *size with number_width first.
void store_number(void* data, INFO_DATATYPE type, uint64_t value) {
    if (type == INFO_DATATYPE_BOOL8) {
        *static_cast<bool8_t*>(data) = static_cast<bool8_t>(value);
    } else {
        // A copy by bytes works even when the consumer's pointer is not aligned for a 64-bit
        // number.
        memcpy(data, &value, sizeof value);
    }
}

// The flush operations other than 2, over the filled slots in slot order, under the tree and stream locks.
// False when a buffer's lock was not obtained; the buffers before it keep their change.
bool flush_buffers(STREAM_Record* s, ACQ_QUEUE_TYPE operation) {
    // Free slots are null. The lock is taken and released buffer by buffer, so the 3000 ms limit
    // applies to each wait and not to the whole flush.
    for (BUFFER_Record* b : s->buffers) {
        if (!b) continue;
        MutexGuard hold(b->lock, kFlushLockMs);
        if (!hold.held()) return false;
        switch (operation) {
        case ACQ_QUEUE_INPUT_TO_OUTPUT:
            // b->queued stays 1 here: it covers both the input pool and the output queue, while
            // s->queued counts the pool alone. With 3 buffers in the pool and none awaiting,
            // s->queued goes from 3 to 0, awaiting_delivery from 0 to 3, and delivered rises by 3.
            if (b->in_input_pool) {
                b->in_input_pool = 0;
                b->in_output_queue = 1;
                s->awaiting_delivery++;
                count_down(s->queued);
                s->delivered++;
                count_down_remaining(s->remaining);
            }
            break;
        case ACQ_QUEUE_OUTPUT_DISCARD:
            // The buffer ends up in neither place, so DSQueueBuffer or ACQ_QUEUE_UNQUEUED_TO_INPUT
            // can take it again. The data flags go too, because the image is given up.
            if (b->in_output_queue) {
                b->in_output_queue = 0;
                b->queued = 0;
                b->new_data = 0;
                b->incomplete = 0;
                count_down(s->awaiting_delivery);
            }
            break;
        case ACQ_QUEUE_UNQUEUED_TO_INPUT:
            // A buffer in the pool or in the output queue has `queued` set and is passed over, so
            // it is not counted twice in s->queued.
            if (!b->queued) {
                b->in_input_pool = 1;
                b->queued = 1;
                s->queued++;
            }
            break;
        default: // ACQ_QUEUE_ALL_DISCARD; a buffer being filled is left unqueued, and its delivery is dropped
            // The place the buffer sits in decides which counter drops: awaiting_delivery for the
            // output queue, s->queued for the pool. A buffer in neither is in neither count, so
            // only its flag changes.
            if (b->queued) {
                b->queued = 0;
                if (b->in_output_queue) {
                    b->in_output_queue = 0;
                    b->new_data = 0;
                    count_down(s->awaiting_delivery);
                } else if (b->in_input_pool) {
                    b->in_input_pool = 0;
                    count_down(s->queued);
                }
            }
            break;
        }
    }
    return true;
}

} // namespace

// Callers hold the tree and stream locks. The buffer is first taken out of whatever can lead to it
// (slots, filling pointer, events, handle register), then its resources are released and the
// record is deleted. Deleting sooner would leave those places pointing at freed memory. The handle
// is stale afterwards.
void free_buffer(BUFFER_Record* buffer) {
    STREAM_Record* s = buffer->stream;
    for (BUFFER_Record*& slot : s->buffers)
        if (slot == buffer) slot = nullptr;
    // ACQ_QUEUE_ALL_DISCARD can unqueue a buffer that is still being filled, so one that reaches
    // this point may be the stream's current target.
    if (s->filling == buffer) s->filling = nullptr;
    // Entries that name it leave both events, so no later EventGetData reaches it.
    if (s->event) event_forget_buffer(s->event, buffer);
    // This is the event registered on the buffer itself, separate from the stream's event above.
    if (buffer->event) event_unregister(buffer->event);
    forget_handle(buffer);
    count_down(s->announced);
    if (!buffer->consumer_memory) free(buffer->memory);
    if (buffer->lock) CloseHandle(buffer->lock);
    delete buffer;
}

} // namespace gentl

using namespace gentl;

extern "C" {

// Adds caller-owned memory to the first free slot and hands back its record as the handle. The
// buffer is not put in the input pool here; DSQueueBuffer or a flush with
// ACQ_QUEUE_UNQUEUED_TO_INPUT does that.
TQ_API GC_ERROR DSAnnounceBuffer(DS_HANDLE handle, void* memory, size_t size, void* user, BUFFER_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("DSAnnounceBuffer ");
    if (size == 0 || !memory || !out) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid buffer size or pointer to buffer memory.\n");
    }
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* s = static_cast<STREAM_Record*>(handle);
    line.add(" - buffer address = %X; buffer size %i \n", p32(memory), static_cast<int>(size));
    std::lock_guard stream_hold(s->lock);
    BUFFER_Record** free_slot = nullptr;
    // The scan goes on after a free slot is found, because the same memory may sit further along.
    // With slots {null, X}, announcing X again notes slot 0 and is then refused at slot 1.
    for (BUFFER_Record*& slot : s->buffers) {
        if (!slot) {
            if (!free_slot) free_slot = &slot;
        } else if (slot->memory == memory) {
            return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Buffer already announced.\n");
        }
    }
    if (!free_slot) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; No free place for a new buffer in the buffer list.\n");
    }
    // The nothrow form gives null on failure, so no exception leaves this C entry point.
    auto* b = new (std::nothrow) BUFFER_Record;
    HANDLE lock = b ? CreateMutex(nullptr, 0, nullptr) : nullptr;
    // A null lock means that either allocation failed; deleting a null `b` does nothing, so one
    // exit serves both cases.
    if (!lock) {
        delete b;
        return line.end(GC_ERR_ERROR, " - Error; out of resources for a new buffer.\n");
    }
    b->stream = s;
    b->memory = memory;
    // Marks the memory as the consumer's: free_buffer leaves it alone and DSRevokeBuffer hands it
    // back. DSAllocAndAnnounceBuffer changes this to 0 for memory the library allocated.
    b->consumer_memory = 1;
    b->size = size;
    b->user_pointer = user;
    set_text(b->tl_type, s->tl_type);
    b->lock = lock;
    *free_slot = b;
    // The handle becomes valid only now, with the record filled in and in its slot.
    register_handle(b, kTypeBuffer);
    s->announced++;
    *out = b;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Allocates the memory and lets DSAnnounceBuffer do the rest. That call takes the tree mutex again
// on the same thread, so the mutex must allow nested locking. The stream's lock is not held across
// the call, since DSAnnounceBuffer takes it itself.
TQ_API GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE handle, size_t size, void* user, BUFFER_HANDLE* out) {
    TreeLock hold(tree_mutex());
    LogLine line("DSAllocAndAnnounceBuffer ");
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    // A size of 0 allocates nothing and goes on with null memory, which DSAnnounceBuffer refuses
    // as GC_ERR_INVALID_PARAMETER.
    void* memory = size ? GlobalAlloc(0, size) : nullptr;
    if (size && !memory) {
        return line.end(GC_ERR_ERROR, " - Error; Could not allocate %zu bytes of buffer memory.\n", size);
    }
    // A null `out` is also refused in there, so *out is read below only after success.
    const GC_ERROR rc = DSAnnounceBuffer(handle, memory, size, user, out);
    if (rc != GC_ERR_SUCCESS) {
        free(memory);
    } else {
        // The ownership flag changes after the announcement, but the tree lock is held throughout,
        // so no DSRevokeBuffer call can see the interim value.
        auto* s = static_cast<STREAM_Record*>(handle);
        std::lock_guard stream_hold(s->lock);
        static_cast<BUFFER_Record*>(*out)->consumer_memory = 0;
    }
    return line.end(rc, "\n");
}

// Puts an announced buffer in the input pool. The buffer must belong to this stream and be neither
// in the pool nor awaiting delivery.
TQ_API GC_ERROR DSQueueBuffer(DS_HANDLE handle, BUFFER_HANDLE buffer) {
    TreeLock hold(tree_mutex());
    LogLine line("DSQueueBuffer");
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    if (!is_buffer(buffer)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Buffer Handle.\n");
    }
    auto* s = static_cast<STREAM_Record*>(handle);
    auto* b = static_cast<BUFFER_Record*>(buffer);
    // A buffer of another stream passes the handle check, so its owner is compared as well;
    // queueing it here would upset this stream's counters.
    if (b->stream != s) {
        return line.end(GC_ERR_ERROR, " - Error; Didn't find Buffer in the Buffer list.\n");
    }
    std::lock_guard stream_hold(s->lock);
    if (b->queued) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Buffer is already in a queue.\n");
    }
    {
        // The buffer's lock covers both flags, so a holder of that lock does not see one set
        // without the other.
        MutexGuard buffer_hold(b->lock, kReadLockMs);
        b->in_input_pool = 1;
        b->queued = 1;
    }
    s->queued++;
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Moves or discards all the stream's buffers in one step, under the tree and stream locks, with
// flush_buffers doing the work for each operation but ACQ_QUEUE_ALL_TO_INPUT.
TQ_API GC_ERROR DSFlushQueue(DS_HANDLE handle, ACQ_QUEUE_TYPE operation) {
    TreeLock hold(tree_mutex());
    LogLine line("DSFlushQueue");
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    // The unsigned cast turns a negative value into a large one, so a single comparison covers
    // both ends. flush_name and flush_buffers rely on this check for their default cases.
    if (static_cast<uint32_t>(operation) > ACQ_QUEUE_ALL_DISCARD) return GC_ERR_INVALID_PARAMETER;
    auto* s = static_cast<STREAM_Record*>(handle);
    line.add(" - iOperation = %s", flush_name(operation));
    // Made of two nested flushes, run before the stream's lock is taken because each takes it
    // itself. The order matters: discarding the output first unqueues those buffers, so the second
    // step picks them up. With A awaiting delivery, B unqueued and C in the pool, s->queued goes
    // from 1 to 3 and awaiting_delivery from 1 to 0.
    if (operation == ACQ_QUEUE_ALL_TO_INPUT) {
        DSFlushQueue(handle, ACQ_QUEUE_OUTPUT_DISCARD);
        DSFlushQueue(handle, ACQ_QUEUE_UNQUEUED_TO_INPUT);
        return line.end(GC_ERR_SUCCESS, "\n");
    }
    std::lock_guard stream_hold(s->lock);
    if (!flush_buffers(s, operation)) {
        if (operation == ACQ_QUEUE_ALL_DISCARD) {
            return line.end(GC_ERR_TIMEOUT, " - Error, Buffer access timeout\n");
        }
        return GC_ERR_TIMEOUT;
    }
    return line.end(GC_ERR_SUCCESS, "\n");
}

// Takes a buffer out of the stream and ends its handle. `memory` and `user` may both be null, as
// DSClose passes them.
TQ_API GC_ERROR DSRevokeBuffer(DS_HANDLE handle, BUFFER_HANDLE buffer, void** memory, void** user) {
    TreeLock hold(tree_mutex());
    LogLine line("DSRevokeBuffer");
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* s = static_cast<STREAM_Record*>(handle);
    if (!is_buffer(buffer) || static_cast<BUFFER_Record*>(buffer)->stream != s) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Buffer Handle.\n");
    }
    auto* b = static_cast<BUFFER_Record*>(buffer);
    std::lock_guard stream_hold(s->lock);
    // A buffer in the pool or the output queue is still in the stream's counters, which
    // free_buffer does not adjust, so it must be flushed first.
    if (b->queued) {
        return line.end(GC_ERR_RESOURCE_IN_USE, " - Error; Buffer is currently queued. Use DSFlushQueue function "
                                                "first to unqueue the buffer.\n");
    }
    // Both values are read before free_buffer deletes the record. *memory is written only for
    // memory that belongs to the consumer.
    if (b->consumer_memory && memory) *memory = b->memory;
    if (user) *user = b->user_pointer;
    free_buffer(b);
    return line.end(GC_ERR_SUCCESS, "\n");
}

// The index counts announced buffers and not slots, so it can shift when a buffer is revoked.
TQ_API GC_ERROR DSGetBufferID(DS_HANDLE handle, uint32_t index, BUFFER_HANDLE* out) {
    TreeLock hold(tree_mutex());
    if (!is_stream(handle)) return GC_ERR_INVALID_HANDLE;
    LogLine("DSGetBufferID\n").write();
    auto* s = static_cast<STREAM_Record*>(handle);
    if (!out || index >= s->announced.load()) return GC_ERR_INVALID_PARAMETER;
    std::lock_guard stream_hold(s->lock);
    uint32_t n = 0;
    // `n` advances only on filled slots: with slots {A, null, B}, index 0 gives A and index 1
    // gives B.
    for (BUFFER_Record* b : s->buffers) {
        if (b && n++ == index) {
            *out = b;
            return GC_ERR_SUCCESS;
        }
    }
    return GC_ERR_INVALID_PARAMETER;
}

// With null `data` this reports the type and the size needed; otherwise it copies the answer. The
// buffer's lock is held from reading the record until the copy is done.
TQ_API GC_ERROR DSGetBufferInfo(DS_HANDLE handle, BUFFER_HANDLE buffer, BUFFER_INFO_CMD command, INFO_DATATYPE* type,
                                void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    LogLine line;
    line.add("DSGetBufferInfo - iInfoCmd = %i", static_cast<int>(command));
    if (!type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error; Ivalid buffer size or pointer to buffer memory.\n");
    }
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* b = static_cast<BUFFER_Record*>(buffer);
    // The handle check runs first and short-circuits, so `b` is not dereferenced unless it is a
    // registered buffer.
    if (!is_buffer(buffer) || b->stream != handle) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Buffer Handle.\n");
    }
    // An unknown command is not an answer: nothing is stored.
    if (static_cast<uint32_t>(command) > BUFFER_INFO_FILENAME) {
        return line.end(GC_ERR_NOT_IMPLEMENTED, "%s", "");
    }
    // The stream thread writes the image description under the buffer's lock.
    MutexGuard buffer_hold(b->lock, kReadLockMs);
    const BufferAnswer a = buffer_answer(*b, command);
    // A text needs room for its closing zero as well: one of 5 characters needs 6 bytes.
    const size_t needed = a.type == INFO_DATATYPE_STRING ? strlen(a.text) + 1 : number_width(a.type);
    if (command == BUFFER_INFO_BASE) {
        line.add(" - iInfoCmd = BUFFER_INFO_BASE,  pBuffer = 0x%X, piSize = %i \n", p32(data), 8);
    } else {
        line.add(" - iInfoCmd - %s, pBuffer = 0x%X, piSize = %i", a.name, p32(data), static_cast<int>(*size));
    }
    *type = a.type;
    if (!data) {
        *size = needed;
        return line.end(GC_ERR_SUCCESS, "%s", "");
    }
    if (a.type == INFO_DATATYPE_STRING) {
        // A cut text is no answer: the caller learns the size it needs and gets nothing.
        if (*size < needed) {
            return line.end(GC_ERR_INVALID_PARAMETER, " - Error; pBuffer size too small.\n");
        }
        memcpy(data, a.text, needed);
        *size = needed;
        return line.end(GC_ERR_SUCCESS, "%s", "");
    }
    if (*size < needed) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; pBuffer size too small.\n");
    }
    store_number(data, a.type, a.value);
    // The base address is not logged again, because the text added for BUFFER_INFO_BASE has
    // already ended its line.
    if (a.type == INFO_DATATYPE_PTR) {
        if (command != BUFFER_INFO_BASE) line.add(", info = 0x%X\n", static_cast<unsigned>(a.value));
    } else {
        line.add(", info = %i\n", static_cast<int>(a.value));
    }
    *size = needed;
    return line.end(GC_ERR_SUCCESS, "%s", "");
}

// Checks both handles and then reports GC_ERR_NOT_IMPLEMENTED; `chunks` and `count` are never read
// or written.
TQ_API GC_ERROR DSGetBufferChunkData(DS_HANDLE handle, BUFFER_HANDLE buffer, SINGLE_CHUNK_DATA* chunks, size_t* count) {
    (void)chunks;
    (void)count;
    TreeLock hold(tree_mutex());
    LogLine line("DSGetBufferChunkData");
    if (!is_stream(handle)) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    if (is_buffer(buffer)) {
        return line.end(GC_ERR_NOT_IMPLEMENTED, "\n");
    }
    return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Buffer Handle.\n");
}

// Works like DSGetBufferInfo for the stream's own values, but *type is written only on success.
TQ_API GC_ERROR DSGetInfo(DS_HANDLE handle, STREAM_INFO_CMD command, INFO_DATATYPE* type, void* data, size_t* size) {
    TreeLock hold(tree_mutex());
    // The call's name and its detail leave in one write: the same bytes as two, at half the cost.
    LogLine line("DSGetInfo ");
    if (!is_stream(handle)) return line.end(GC_ERR_INVALID_HANDLE, "%s", "");
    if (!type || !size) {
        return line.end(GC_ERR_INVALID_PARAMETER, " - Error, invalid input parameters.\n");
    }
    if (static_cast<uint32_t>(command) > STREAM_INFO_BUF_ALIGNMENT) {
        return line.end(GC_ERR_NOT_IMPLEMENTED, " - ERROR UNKNOWN iInfoCmd\n");
    }
    const StreamAnswer a = stream_answer(*static_cast<STREAM_Record*>(handle), command);
    // The name is logged before the remaining checks, so a query that fails on type or size still
    // shows which command was asked.
    line.end(GC_ERR_SUCCESS, " - %s\n", a.name);
    if (!a.type) return GC_ERR_NOT_IMPLEMENTED;
    // For STREAM_INFO_ID the text is "Stream1", so 7 characters and the closing zero make 8.
    const size_t needed = a.type == INFO_DATATYPE_STRING ? strlen(a.text) + 1 : number_width(a.type);
    if (data) {
        if (*size < needed) return GC_ERR_ERROR;
        if (a.type == INFO_DATATYPE_STRING)
            copy_text(data, a.text, *size);
        else
            store_number(data, a.type, a.value);
    } else {
        *size = needed;
    }
    *type = a.type;
    return GC_ERR_SUCCESS;
}

} // extern "C"
