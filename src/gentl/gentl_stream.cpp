// GenTL acquisition: start and stop of a data stream, and the stream thread that copies each image into the first
// queued buffer large enough and posts its new-buffer entries.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <semaphore>
#include <string>
#include <utility>

#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"
#include "tqcam/kv.h"

namespace gentl {

namespace {

constexpr uint32_t kTokenWaitMs = 2000; // the thread's wait for its token at its start
constexpr uint32_t kStopWaitMs = 3000;  // the stop's wait for the thread's end
constexpr uint32_t kBufferLockMs = 1000;
constexpr int kImageTimeout = 10; // tqGetImage: no image within the time-out
constexpr int kFieldRefused = 44; // tqGetImage: the camera refused a field taken before a format change
constexpr uint32_t kImageRecordSize = 56;

// What the starter learns from the thread: whether it holds its token.
struct ThreadStart {
    STREAM_Record* stream;
    std::binary_semaphore ready{0};
};

// The stream thread's name starts its first line: it waits for the thread's first message and leaves with it.
thread_local const char* t_line_start = nullptr;

// One frame's log text, written with a single fwrite so that concurrent lines do not interleave with it.
class FrameLog {
  public:
    FrameLog() { text_.reserve(4096); }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char piece[256];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(piece, sizeof piece, format, args);
        va_end(args);
        if (n > 0) text_.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
    }
    void write() {
        if (text_.empty()) return;
        if (t_line_start) text_.insert(0, std::exchange(t_line_start, nullptr));
        fwrite(text_.data(), 1, text_.size(), stderr);
        text_.clear();
    }

  private:
    std::string text_;
};

// One message of the stream thread, in one write that ends its line.
void say(const char* text) {
    const char* start = t_line_start ? std::exchange(t_line_start, nullptr) : "";
    const size_t length = strlen(text);
    if (*start || length) fprintf(stderr, "%s%s%s", start, text, length && text[length - 1] == '\n' ? "" : "\n");
}

// Takes the first buffer of the input pool that holds `required` bytes, under the stream lock: it leaves the
// input pool and becomes the buffer being filled, its lock held by the caller. Null when none is free.
BUFFER_Record* take_buffer(STREAM_Record* s, uint64_t required, FrameLog& log) {
    std::lock_guard hold(s->lock);
    for (size_t slot = 0; slot < kSlots; ++slot) {
        BUFFER_Record* b = s->buffers[slot];
        if (!b) continue;
        log.add("Checking Buffer[%i] - Input Pool = %i; Size = %i; required size = %i \n", static_cast<int>(slot),
                b->in_input_pool ? 1 : 0, static_cast<int>(b->size), static_cast<int>(required));
        if (!b->in_input_pool || b->size < required) continue;
        log.add("Buffer is in input pool and is big enough, trying to get access\n");
        if (WaitForSingleObject(b->lock, kBufferLockMs) != WAIT_OBJECT_0) {
            log.add("Access denied.\n");
            continue;
        }
        log.add("Access to Buffer granted.\n");
        if (!b->in_input_pool) { // flags change under the stream lock, which this walk holds: never taken
            ReleaseMutex(b->lock);
            continue;
        }
        b->in_input_pool = 0;
        count_down(s->queued);
        s->filling = b;
        return b;
    }
    return nullptr;
}

// Copies the image into the buffer and describes it there. Under the buffer's lock only.
void fill_buffer(BUFFER_Record* b, const TQ_IMG& image, uint64_t bytes, uint64_t pixel_format) {
    memcpy(b->memory, image.bp, bytes);
    b->time_stamp = timeGetTime();
    b->size_filled = bytes;
    b->width = image.width;
    b->height = image.height;
    b->x_offset = b->y_offset = b->x_padding = b->y_padding = 0;
    b->frame_id = image.nframe;
    b->image_present = 1;
    b->image_offset = 0;
    b->payload_type = PAYLOAD_TYPE_IMAGE;
    b->pixel_format = pixel_format;
    // Every code the producer labels images with is a 32-bit PFNC code; 0 names none.
    b->pixel_format_namespace = pixel_format ? PIXELFORMAT_NAMESPACE_PFNC_32BIT : PIXELFORMAT_NAMESPACE_UNKNOWN;
    b->delivered_image_height = image.height;
    b->last_image = image;
}

// Hands a filled buffer to the output queue and posts its entries, in lock order stream, buffer, event. A buffer
// that was discarded or revoked while it was being filled is not delivered.
void deliver(STREAM_Record* s, BUFFER_Record* b) {
    std::lock_guard hold(s->lock);
    if (s->filling != b) return; // revoked meanwhile: the record is gone
    s->filling = nullptr;
    MutexGuard buffer_hold(b->lock, INFINITE);
    if (!b->queued || b->in_input_pool || b->in_output_queue) return; // discarded (and perhaps queued again)
    b->in_output_queue = 1;
    b->new_data = 1;
    s->awaiting_delivery++;
    s->delivered++;
    count_down_remaining(s->remaining);
    if (s->event) event_post(s->event, b);
    if (b->event) event_post(b->event, b);
}

// The stream thread's loop; answers the end message.
const char* acquire(STREAM_Record* s, void* camera) {
    const GentlBackend& backend = gentl_backend();
    DEV_Record* device = s->device;
    TQ_IMG image{};
    image.size = kImageRecordSize;
    char message[160];
    FrameLog log;
    for (;;) {
        if (s->stop.load()) return "Acquisition thread terminated by a DSStopAcquisition Call.\n";
        if (s->remaining.load() == 0) return "Acquisition thread terminated - iNumToAcquire frames reached.\n";
        int format = 0, width = 0, height = 0;
        int rc = backend.tqGetParamInt(camera, "imgdataformat", &format);
        if (!rc) rc = backend.tqGetParamInt(camera, "width", &width);
        if (!rc) rc = backend.tqGetParamInt(camera, "height", &height);
        if (rc) {
            snprintf(message, sizeof message, " - Error; tqGetParamInt failed.Error code:%i\n", rc);
            say(message);
            return "";
        }
        const uint32_t pixel_bytes = bytes_per_pixel(static_cast<uint32_t>(format));
        if (!pixel_bytes) {
            snprintf(message, sizeof message, " - Error; Image format %i is not supported.\n", format);
            say(message);
            return "";
        }
        const uint32_t timeout = static_cast<uint32_t>(
            std::atomic_ref<int32_t>(device->registers.acquisition_timeout_ms).load(std::memory_order_relaxed));
        rc = backend.tqGetImage(camera, timeout, &image);
        if (rc == kImageTimeout) {
            say("tqGetImage() timed out...\n");
            continue;
        }
        if (rc == kFieldRefused && !s->stop.load()) {
            // A frame of the settings before a change is no image of the current ones: thrown away like one of
            // another size, and the stream goes on.
            say(" - Throwing away a frame the camera refused (taken before a settings change)\n");
            continue;
        }
        if (rc) {
            // A stop ends the wait of tqGetImage with the camera's refusal: that is the stop, not a failure.
            if (s->stop.load()) return "Acquisition thread terminated by a DSStopAcquisition Call.\n";
            snprintf(message, sizeof message, " - Error; tqGetImage failed.Error code:%i\n", rc);
            say(message);
            return "";
        }
        const int number = static_cast<int>(image.nframe);
        const int image_width = static_cast<int>(image.width);
        const int image_height = static_cast<int>(image.height);
        const int image_format = static_cast<int>(image.frm);
        if (image_width != width || image_height != height || image_format != format) {
            snprintf(message, sizeof message, " - Throwing away image number %i, %ix%i, format: %i\n", number,
                     image_width, image_height, image_format);
            say(message);
            continue;
        }
        log.add("Got image number %i, %ix%i, format: %i\n", number, image_width, image_height, image_format);
        const uint64_t bytes = static_cast<uint64_t>(image.width) * image.height * pixel_bytes;
        // The record names memory of the camera interface: nothing is read from no memory, nor past a size it
        // gives. Under the default buffer policy the interface leaves the size at 0 and its image is whole.
        if (!image.bp) {
            log.add(" - Error; image record without image memory, image dropped.\n");
            log.write();
            continue;
        }
        if (image.bp_size != 0 && image.bp_size < bytes) {
            log.add(" - Error; image record of %u bytes for an image of %llu bytes, image dropped.\n", image.bp_size,
                    static_cast<unsigned long long>(bytes));
            log.write();
            continue;
        }
        BUFFER_Record* b = take_buffer(s, bytes, log);
        log.write();
        if (!b) continue; // dropped without a count
        // The device's settings may change beside the stream (feature writes): read, never torn.
        const uint32_t depth = std::atomic_ref<uint32_t>(device->output_bit_depth).load(std::memory_order_relaxed);
        uint32_t mosaic = std::atomic_ref<uint32_t>(device->mosaic).load(std::memory_order_relaxed);
        if (image.frm == TQ_IMG_RAW8 || image.frm == TQ_IMG_RAW16) mosaic = gentl_camera_mosaic(camera, mosaic);
        fill_buffer(b, image, bytes, pfnc_pixel_format(image.frm, depth, mosaic));
        ReleaseMutex(b->lock);
        deliver(s, b);
    }
}

// The stream thread.
void kv77ApiAcquisitionFunction(ThreadStart* start) {
    STREAM_Record* s = start->stream;
    t_line_start = "AcquisitionFunction ";
    void* camera = s->device ? s->device->camera : nullptr;
    if (!camera || camera == KV_NO_DEVICE) {
        s->grabbing = 0;
        start->ready.release();
        say(" - Error; Ivalid tqcam Device Handle.\n");
        return;
    }
    if (WaitForSingleObject(s->thread_token, kTokenWaitMs) != WAIT_OBJECT_0) {
        s->grabbing = 0;
        start->ready.release();
        say(" - Error; Could not get 'thread_isterminated' handle.\n");
        return;
    }
    start->ready.release(); // `start` lives on the starter's stack: not touched after this
    const char* end = acquire(s, camera);
    s->grabbing = 0;
    say(end);
    ReleaseMutex(s->thread_token);
}

} // namespace

uint32_t bytes_per_pixel(uint32_t image_format) {
    static const uint32_t kBytes[] = {1, 2, 3, 4, 3, 1, 2};
    return image_format < 7 ? kBytes[image_format] : 0;
}

uint64_t pfnc_pixel_format(uint32_t image_format, uint32_t bit_depth, uint32_t mosaic) {
    // Bayer codes by mosaic 2 RG, 3 BG, 4 GR, 5 GB.
    static const uint64_t kBayer8[] = {0x01080009, 0x0108000B, 0x01080008, 0x0108000A};
    static const uint64_t kBayer10[] = {0x0110000D, 0x0110000F, 0x0110000C, 0x0110000E};
    static const uint64_t kBayer12[] = {0x01100011, 0x01100013, 0x01100010, 0x01100012};
    const bool bayer = mosaic >= 2 && mosaic <= 5;
    switch (image_format) {
    case TQ_IMG_MONO8:
        return 0x01080001;
    case TQ_IMG_MONO16:
        return bit_depth == 10 ? 0x01100003 : bit_depth == 12 ? 0x01100005 : bit_depth == 14 ? 0x01100025 : 0;
    case TQ_IMG_BGR24:
        return 0x02180015;
    case TQ_IMG_BGRA32:
        return 0x02200017;
    case TQ_IMG_PLANAR:
        return 0x02180021;
    case TQ_IMG_RAW8:
        return bayer ? kBayer8[mosaic - 2] : 0;
    case TQ_IMG_RAW16:
        if (!bayer) return 0;
        return bit_depth == 10 ? kBayer10[mosaic - 2] : bit_depth == 12 ? kBayer12[mosaic - 2] : 0;
    default:
        return 0;
    }
}

void stream_end_thread(STREAM_Record* s) {
    if (!s->thread.joinable()) return;
    s->stop = 1;
    // A thread that still grabs may wait in tqGetImage; one that no longer does is past its last camera call.
    if (s->grabbing.load() && s->device && s->device->camera) gentl_backend().tqStopAcquisition(s->device->camera);
    s->thread.join();
}

} // namespace gentl

using namespace gentl;

extern "C" {

TQ_API GC_ERROR DSStartAcquisition(DS_HANDLE handle, ACQ_START_FLAGS flags, uint64_t count) {
    TreeLock hold(tree_mutex());
    LogLine line("DSStartAcquisition ");
    if (GetModuleType(handle) != kTypeStream) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* s = static_cast<STREAM_Record*>(handle);
    DEV_Record* device = s->device;
    if (device->access_flags == DEVICE_ACCESS_READONLY) {
        return line.end(GC_ERR_ACCESS_DENIED, " - Error; Device opened read-only.\n");
    }
    const bool running = s->grabbing.load() && !s->stop.load();
    // A thread still ending after a stop that timed out is ended and joined first, so the restarted camera gets
    // a thread of its own to deliver.
    if (!running) stream_end_thread(s);
    if (int rc = gentl_backend().tqStartAcquisition(device->camera)) {
        line.add(" - Error; tqStartAcquisition failed with error %d.\n", rc);
        line.write();
        return GC_ERR_ERROR;
    }
    // The camera was stopped beneath a running stream (the camera interface started it again): its old thread
    // ends before the new one starts.
    if (s->thread.joinable()) {
        s->stop = 1;
        s->thread.join();
    }
    s->grabbing = 1;
    s->remaining = count;
    s->stop = 0;
    ThreadStart start{s};
    try {
        s->thread = std::thread(kv77ApiAcquisitionFunction, &start);
    } catch (...) {
        s->grabbing = 0;
        gentl_backend().tqStopAcquisition(device->camera);
        return line.end(GC_ERR_ERROR, " - Error; Could not start the acquisition thread.\n");
    }
    start.ready.acquire(); // a stop from now on finds the token held
    line.reset("DSStartAcquisition - ACQ_START_FLAGS = %i, iNumToAcquire = %i.\n", static_cast<int>(flags),
               static_cast<int>(count));
    return line.end(GC_ERR_SUCCESS, "%s", "");
}

TQ_API GC_ERROR DSStopAcquisition(DS_HANDLE handle, ACQ_STOP_FLAGS flags) {
    (void)flags;
    TreeLock hold(tree_mutex());
    LogLine line("DSStopAcquisition ");
    if (GetModuleType(handle) != kTypeStream) {
        return line.end(GC_ERR_INVALID_HANDLE, " - Error; Ivalid Stream Handle.\n");
    }
    auto* s = static_cast<STREAM_Record*>(handle);
    gentl_backend().tqStopAcquisition(s->device->camera);
    s->stop = 1;
    // Polled on the clock seam, so that tests run the time-out in virtual time.
    if (WaitPolled(s->thread_token, kStopWaitMs, 1) != WAIT_OBJECT_0) {
        return line.end(GC_ERR_TIMEOUT, " - Error; Stop Acquisition Timeout.\n");
    }
    ReleaseMutex(s->thread_token);
    // The thread has given its token back: it is at its very end.
    if (s->thread.joinable()) s->thread.join();
    s->grabbing = 0;
    return line.end(GC_ERR_SUCCESS, "\n");
}

} // extern "C"
