// The tq image road: waiting for a frame with the current settings, merging it, choosing the raw or processed
// path, the automatic controls, and delivering the image by buffer policy into this process's memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "api/tq_controls.h"
#include "api/tq_device.h"
#include "api/tq_image.h"
#include "api/tq_setup.h"
#include "core/context.h"
#include "core/device.h"
#include "core/field_ring.h"
#include "records/frame.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

constexpr uint32_t kRdoEightBit = 0x08;
constexpr uint32_t kRdoRawReadout = 0x10;
constexpr uint32_t kRecordBytes = sizeof(TQ_IMG);
constexpr uint32_t kEndOfFrameNumber = offsetof(TQ_IMG, nframe) + sizeof(uint32_t);
constexpr uint32_t kEndOfInputLevel = offsetof(TQ_IMG, GPI_level) + sizeof(uint32_t);
constexpr uint32_t kEndOfBlackLevel = offsetof(TQ_IMG, black_level) + sizeof(uint32_t);

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, 0 once it has passed.
uint32_t remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// The field's camera mode and region are the request's. Neither a direct update nor the automatic control changes
// them, so a field of another mode or region was taken before a later mode or region request, whatever its marks
// say: an image of it would not be what the write that answered 0 asked for.
bool same_geometry(const FIELDINFO& f, const TQ_DEVICE_SETUP* s) {
    uint32_t region[4];
    applied_region(*s, region);
    return f.dwMode == applied_camera_mode(*s) && f.wOffsetX == region[0] && f.wOffsetY == region[1] &&
           f.wWidth == region[2] && f.wHeight == region[3];
}

bool same_exposure_and_gain(const FIELDINFO& f, const TQ_DEVICE_SETUP* s) {
    return f.dwExposure == applied_exposure(*s) && f.fGain == applied_gain(*s);
}

// A mode's raw and processed readouts, and its 8- and 16-bit ones, share its number, so the field info cannot
// tell them apart: the field's own mode record does. A field of the other readout cannot be merged the current
// way (the camera refuses a raw field on the processed path, and a processed one is no raw image), nor one of the
// other sample width delivered as this format's image. The depth a mode is read out at ("output_bit_depth") is no
// part of the mode either, but of each request: the field's own request carries it, and one taken at another
// depth than the request the stream now carries holds samples of another scale. The flips are each request's too:
// a field read out in another orientation than that request's shows the picture as it was before a flip took
// effect. Such fields are dropped also while automatic exposure and gain take frames of earlier settings. The kv
// family's fields carry no such record (it is not opened through this interface).
bool same_readout(void* handle, const TQ_DEVICE_SETUP* s, const FLD* field, const KVMODE& mode) {
    if (!field || s->dwFamily == static_cast<uint32_t>(kFamilyKV)) return true;
    if ((field->mode.mode.dwRDO ^ mode.dwRDO) & (kRdoRawReadout | kRdoEightBit)) return false;
    bool lines = false, columns = false;
    if (stream_request_mirror(handle, &lines, &columns) &&
        ((field->mode.wMirrorLines != 0) != lines || (field->mode.wMirrorColumns != 0) != columns))
        return false;
    const uint32_t bits = field->mode.dwEffBitDepth;
    if (bits == 0) return true;
    const uint32_t current = stream_request_bits(handle);
    return current == 0 || current == bits;
}

// Whether the frame of a format and a mode's readout word is merged as the sensor sent it (linear layout, the
// raw Bayer merge) rather than split for processing.
bool bayer_merge(uint32_t format, uint32_t rdo) {
    return format != 2 && format != 3 && format != 4 && (rdo & kRdoRawReadout);
}

// Waits for the next complete frame taken with the current settings (or, with automatic exposure and gain on,
// any frame, marked). One deadline covers every pass, so frames that keep failing the filter end in 10.
// The caller's state lock is let go for each wait for a field.
int next_frame(void* handle, TQ_DEVICE_SETUP* s, uint32_t timeout_ms, uint32_t& format, KVMODE& mode,
               StateLock& state) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool first = true;; first = false) {
        if (!first && Clock::now() >= end) return KV_ERR_TIMEOUT;
        FIELDINFO info{};
        info.wVersion = 4;
        info.wSize = sizeof(FIELDINFO);
        state.unlock();
        const int waited = kvWaitForField(handle, remaining_ms(end));
        state.lock();
        if (waited) return waited;
        FLD* field = nullptr;
        if (kvAcquireField(handle, &field) != KV_SUCCESS || kvGetFieldInfo(handle, &info) != KV_SUCCESS) continue;
        // The format and the mode are read together under the lock, after the wait: a format write on another
        // thread during the wait chose the mode that goes with it, and the field is merged for that pair.
        format = load_whole(s->dwImgDataFormat);
        mode = KVMODE{};
        kvGetModeDescriptor(handle, applied_camera_mode(*s), &mode);
        TQ_LOG(2, "TQA(%04x):Exp %d Gain %f mode %d\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)) & 0xFFFF, static_cast<int>(info.dwExposure),
               static_cast<double>(info.fGain), static_cast<int>(info.dwMode));
        if (!same_readout(handle, s, field, mode)) {
            TQ_LOG(2, "TQA(%04x):field of the other readout dropped\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)) & 0xFFFF);
            continue; // taken before the format or the depth changed: dropped like one of earlier settings
        }
        // A direct update, and the automatic control, let a field of another exposure or gain through (marked as
        // taken with changed settings), never one of another mode or region.
        if (!same_geometry(info, s)) {
            TQ_LOG(2, "TQA(%04x):field of an earlier mode or region dropped\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)) & 0xFFFF);
            continue;
        }
        if (info.dwDirectUpdate) {
            s->dwSettingsChanged = 1;
        } else if (same_exposure_and_gain(info, s)) {
            s->dwSettingsChanged = 0;
        } else if (!load_whole(s->dwAEAG)) {
            continue; // taken with earlier settings: dropped before it is merged
        } else {
            s->dwSettingsChanged = 1;
        }
        if (!field) continue;
        if (int rc = bayer_merge(format, mode.dwRDO) ? kvUpdateBayerFrame(handle, field) : kvUpdateFrame(handle, field))
            return rc;
        if (kvIsFrameComplete(handle) == 1) return KV_SUCCESS;
    }
}

void* AddNewBuffer(uint32_t size, TqProcessRecord* record) {
    auto* node = static_cast<TqUserBuffer*>(GlobalAlloc(0x40, sizeof(TqUserBuffer)));
    if (!node) return nullptr;
    node->buffer = GlobalAlloc(0x40, size);
    if (!node->buffer) {
        free(node);
        return nullptr;
    }
    node->size = size;
    TqUserBuffer** tail = &record->user_buffers;
    while (*tail) {
        node->prev = *tail;
        tail = &(*tail)->next;
    }
    *tail = node;
    return node->buffer;
}

TqUserBuffer* find_buffer(TqProcessRecord* record, const void* buffer, uint32_t size) {
    for (TqUserBuffer* node = record->user_buffers; node; node = node->next)
        if (node->buffer == buffer && node->size == size) return node;
    return nullptr;
}

void* ReallocBuffer(TqUserBuffer* node, uint32_t size) {
    void* buffer = GlobalAlloc(0x40, size);
    if (!buffer) return nullptr; // the old buffer stays
    free(node->buffer);
    node->buffer = buffer;
    node->size = size;
    return buffer;
}

} // namespace

namespace {

// Where n bytes of an image go under buffer policy 1: the caller's buffer when it is large enough, else a buffer
// of this process's list, allocated (no buffer given) or grown (one of the list's given); the record names it.
int user_destination(TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own, size_t n, void** out) {
    if (n > UINT32_MAX) return KV_ERR_NO_MEMORY;
    const auto size = static_cast<uint32_t>(n);
    if (!img->bp) {
        void* buffer = AddNewBuffer(size, record);
        if (!buffer) return KV_ERR_NO_MEMORY;
        img->bp = buffer;
        img->bp_size = size;
    } else if (img->bp_size < size) {
        if (!own) {
            if (img->bp_size == 0)
                TQ_LOG(3, "tqGetImage: the record names no buffer of the caller's (an image of buffer policy 0?): "
                          "pass a null buffer or one with its size\n");
            else
                TQ_LOG(3, "tqGetImage: the buffer of %u bytes is too small for %u\n", img->bp_size, size);
            return TQ_ERR_IMAGE_BUFFER;
        }
        void* buffer = ReallocBuffer(own, size);
        if (!buffer) return KV_ERR_NO_MEMORY;
        img->bp = buffer;
        img->bp_size = size;
    }
    *out = img->bp;
    return KV_SUCCESS;
}

// The record's fields besides the buffer, as far as its size reaches.
void write_record(TQ_IMG* img, const TqImageOut& image) {
    const uint32_t covered = std::min(img->size, kRecordBytes);
    img->frm = image.format;
    img->width = image.width;
    img->height = image.height;
    img->nframe = image.frame;
    if (covered >= kEndOfInputLevel) {
        img->tsSec = image.seconds;
        img->tsUSec = image.microseconds;
        img->GPI_level = image.input;
    }
    if (covered >= kEndOfBlackLevel) img->black_level = image.black;
}

// Under buffer policy 0 a raw image is this process's copy of the frame, grown as needed (the image before it
// goes): the frame itself is replaced by the next merge and released by a stop.
int raw_destination(TqProcessRecord* record, size_t n, void** out) {
    if (record->raw_bytes < n || !record->raw_data) {
        void* buffer = GlobalAlloc(0, n ? n : 1);
        if (!buffer) {
            TQ_LOG(3, "tqGetImage: no memory for a raw image of %zu bytes\n", n);
            return KV_ERR_NO_MEMORY;
        }
        free(record->raw_data);
        record->raw_data = buffer;
        record->raw_bytes = n;
    }
    *out = record->raw_data;
    return KV_SUCCESS;
}

} // namespace

int tq_deliver_image(uint32_t policy, TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own,
                     const TqImageOut& image) {
    const size_t n = image.bytes;
    void* destination = nullptr;
    int rc = KV_SUCCESS;
    if (policy == 1)
        rc = user_destination(record, img, own, n, &destination); // names the list's buffer once it is one
    else if (image.ready)
        destination = image.ready;
    else
        rc = raw_destination(record, n, &destination);
    if (rc) return rc;
    if (destination != image.ready) {
        if (image.ready)
            memcpy(destination, image.ready, n);
        else if (!image.fill)
            return KV_ERR_INVALID_ARG;
        else if ((rc = image.fill(destination)))
            return rc;
    }
    if (policy != 1) {
        img->bp = destination; // valid until the next image of this device
        // None of these bytes are the caller's: a record passed again under policy 1 must not have its image copied
        // into the library's memory, which a later image may have freed or replaced meanwhile.
        img->bp_size = 0;
    }
    write_record(img, image);
    return KV_SUCCESS;
}

namespace {

// The format a 16-bit image (grey 16 or raw 16) is delivered in when its frame's samples hold `bits` significant
// bits: an 8-bit readout gives 8-bit samples, as the 8-bit format of its kind (grey 8, raw 8), so that the record's
// format tells the samples' width and scale on every camera, whichever way its sensor reads out at 8 bits (a mode
// of its own, or its 16-bit mode at a depth of 8).
uint32_t delivered_format(uint32_t format, uint32_t bits) {
    if (bits == 0 || bits > 8) return format;
    if (format == TQ_IMG_MONO16) return TQ_IMG_MONO8;
    if (format == TQ_IMG_RAW16) return TQ_IMG_RAW8;
    return format;
}

// The raw paths: the merged frame's samples, copied into the image delivered (without the camera's lock, the frame
// kept for the copy: copy_bayer_frame). Its extent follows the mode's sample width, so an 8-bit mode asked for
// 16-bit samples gives its 8-bit frame (reported as format 0 or 5) and nothing beyond it, and a 16-bit one asked for
// 8-bit samples its 16-bit frame (reported as format 6).
int raw_image(void* handle, TQ_DEVICE_SETUP* s, TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own,
              uint32_t policy, uint32_t format, TqImageOut out, bool controls = true) {
    KVGETFRAMEEX frame{};
    if (int rc = kvRetrieveFrameBayerEx(handle, &frame)) return rc;
    // The frame's own sample width sizes the copy: the lock below checks the frame is still the one described.
    const bool eight = (frame.dwRDO & kRdoEightBit) != 0;
    out.bytes = size_t{frame.dwPitch} * frame.dwLines * (eight ? 1 : 2);
    if (!frame.pData && out.bytes) return KV_ERR_NO_FRAME;
    const bool sixteen = format == TQ_IMG_MONO16 || format == TQ_IMG_RAW16;
    out.format = eight ? delivered_format(format, 8) : sixteen ? format : TQ_IMG_RAW16;
    out.width = frame.dwPitch;
    out.height = frame.dwLines;
    out.frame = frame.dwFrame;
    void* image = nullptr;
    out.fill = [&](void* destination) {
        image = destination;
        return copy_bayer_frame(handle, frame, destination, out.bytes);
    };
    if (int rc = tq_deliver_image(policy, record, img, own, out)) return rc;
    if (controls && load_whole(s->dwAEAG) && !s->dwSettingsChanged) {
        // Measured on the image delivered: the frame may go with a stop on another thread.
        frame.pData = static_cast<uint16_t*>(image);
        KvControlCamera camera(handle);
        AutomaticAEAG(camera, frame, s, eight ? 8 : 16, LineLayout::kLinear);
    }
    return KV_SUCCESS;
}

// The filter of the processed path for `format`: grey or colour conversion, 8 or 16 bits a channel.
void set_filter(void* handle, TQ_DEVICE_SETUP* s, uint32_t format) {
    const bool grey_filter =
        s->dwIsColor ? (format == 5 || format == 6) : (format == 0 || format == 1 || format == 5 || format == 6);
    KVFILTER filter = s->filter;
    filter.format = grey_filter ? 3 : 2;
    filter.bits = format == 1 || format == 6 ? 16 : 8;
    s->filter.format = filter.format;
    s->filter.bits = filter.bits;
    kvSetupFilter(handle, &filter);
}

int32_t bitmap_format(uint32_t format) {
    return format == 2 ? 1 : format == 4 ? 2 : 0;
}

// The image's bytes per pixel by format (the bitmap's, on the processed path).
constexpr uint32_t kBytesPerPixel[] = {1, 2, 3, 4, 3, 1, 2};

// Whether images of `format` from a mode with readout word `rdo` are the merged frame itself.
bool raw_path(uint32_t format, uint32_t rdo) {
    const bool raw_readout = (rdo & kRdoRawReadout) != 0;
    const bool raw8 = (format == 0 || format == 5) && raw_readout && (rdo & kRdoEightBit);
    const bool raw16 = (format == 1 || format == 6) && raw_readout;
    return raw8 || raw16;
}

// The frame's black level in the units of a processed image's samples: the 8-bit grey and raw outputs keep a
// frame sample's top 8 bits, so their black is the frame's shifted alike; 16-bit outputs keep the frame's scale,
// and the colour outputs are left in the frame's units.
uint32_t processed_black(uint32_t black, uint32_t frame_bits, uint32_t format) {
    if (format != TQ_IMG_MONO8 && format != TQ_IMG_RAW8) return black;
    return frame_bits > 8 ? black >> std::min<uint32_t>(frame_bits - 8, 8) : black;
}

// The processed path. The conversion pass and the bitmap stage run without the camera's state lock, each on the
// settings it read under it (kvProcessFrame, kvRetrieveBitmapAdv); the delivery copies the bitmap, this process's
// record's, without it too. The lock is held from the merge to the bitmap otherwise, so that every pixel of the image
// comes of one setting and a write on another thread applies to the next image.
int processed_image(void* handle, TQ_DEVICE_SETUP* s, TqProcessRecord* record, TQ_IMG* img, TqUserBuffer* own,
                    uint32_t policy, uint32_t format, const KVMODE& mode, TqImageOut out, StateLock& state) {
    KVGETFRAMEEX frame{};
    if (int rc = kvRetrieveFrameEx(handle, &frame)) return rc;
    format = delivered_format(format, frame.dwBits);
    // The frame is the camera's, released by a stop on any thread: the controls read it under the camera's lock.
    KvControlCamera camera(handle, true);
    if (format == 2 || format == 3 || format == 4) {
        if (record->bitmap_data && s->dwAutoWB && frame.dwFrame % 4 == 2 && frame.dwMosaic != 0) {
            camera.read_frame(frame, [&] { AutomaticWB(frame, s); });
            s->dwManualWB = 0;
        }
        if (s->dwManualWB) {
            OneShotWB(camera, frame, s, record->bitmap_data != nullptr);
            s->dwManualWB = 0;
        }
    }
    if (load_whole(s->dwAEAG) && !s->dwSettingsChanged) {
        const LineLayout layout = bayer_merge(format, mode.dwRDO) ? LineLayout::kLinear : LineLayout::kSplit;
        AutomaticAEAG(camera, frame, s, 16, layout);
    }
    set_filter(handle, s, format);
    const uint32_t bits = std::clamp<uint32_t>(frame.dwBits, 1, 16);
    kvSetupCE(handle, 0, (1u << bits) - 1);
    if (int rc = kvProcessFrame(handle)) {
        // A family that processes no raw readout (a 16-bit one that a kv call chose, asked for 8-bit samples) gives
        // the frame as the sensor sent it; the automatic control has measured it already.
        if (rc == KV_ERR_RAW_FRAME && bayer_merge(format, mode.dwRDO))
            return raw_image(handle, s, record, img, own, policy, format, out, false);
        return rc;
    }

    // A kv call on another thread may have set the camera's filter while the pass ran without the lock: the bitmap
    // is asked for in this image's sample width and format again.
    set_filter(handle, s, format);
    KVGETBITMAPOPT options{0, 0, s->dwIsColor && (format == 0 || format == 1) ? 1u : 0u, 1};
    kvSetBitmapFormat(handle, bitmap_format(format));
    // The request's plain fields are shared; its buffer is this process's.
    KVGETBITMAP bitmap = s->bitmap;
    bitmap.pData = record->bitmap_data;
    const int rc = kvRetrieveBitmapAdv(handle, &bitmap, &options);
    record->bitmap_data = bitmap.pData;
    bitmap.pData = nullptr;
    s->bitmap = bitmap;
    if (rc) return rc;
    if (s->dwApplyCMS) kvApplyPCS(handle, record->bitmap_data);

    if (format > 6) return TQ_ERR_IMAGE_FORMAT;
    const size_t n = size_t{bitmap.dwStride} * bitmap.dwHeight * kBytesPerPixel[format];
    // The family sized the buffer by its own sample width: a format that needs more is not this bitmap's.
    if (!record->bitmap_data || n > size_t{bitmap.dwStride} * bitmap.dwLines * bitmap.dwBytesPerPixel) {
        TQ_LOG(3, "tqGetImage: bitmap of %u bytes per pixel does not hold format %u\n", bitmap.dwBytesPerPixel, format);
        return TQ_ERR_IMAGE_FORMAT;
    }
    // Only the image call that holds the turn uses the record's buffers, and the record stays while it runs.
    state.unlock();
    out.bytes = n;
    out.format = format;
    out.width = bitmap.dwStride;
    out.height = bitmap.dwHeight;
    out.frame = bitmap.dwFrame;
    out.black = processed_black(out.black, frame.dwBits, format);
    out.ready = record->bitmap_data;
    return tq_deliver_image(policy, record, img, own, out);
}

int get_image(void* handle, TQ_DEVICE_SETUP* s, TqProcessRecord* record, uint32_t timeout_ms, TQ_IMG* img) {
    if (!img || img->size < kEndOfFrameNumber) return KV_ERR_INVALID_ARG;
    // The road reads and changes the block and the camera's frame under the camera's state lock. It lets go of it
    // while it waits for a field, while the frame is processed and copied (the frame path kept for that), and for
    // the delivery.
    StateLock state(handle);
    const uint32_t covered = std::min(img->size, kRecordBytes);
    // One policy for the whole image: a write on another thread applies to the next one.
    const uint32_t policy = load_whole(s->dwBufferPolicy);
    TqUserBuffer* own = nullptr;
    if (img->bp && img->bp_size && policy == 1) own = find_buffer(record, img->bp, img->bp_size);
    if (kvIsAcquisition(handle) != 1) return KV_ERR_NOT_ACQUIRING;
    // The format is the one in force when the field was taken, read under the lock that the rest of the call
    // holds: a write on another thread changes the format for the next call, not halfway through this one.
    uint32_t format = 0;
    KVMODE mode{};
    if (int rc = next_frame(handle, s, timeout_ms, format, mode, state)) return rc;
    if (load_whole(s->dwBPC)) kvCorrectBadPixels(handle, nullptr);
    TqImageOut out;
    if (covered >= kEndOfInputLevel) {
        kvGetTimestamp(handle, &out.seconds, &out.microseconds);
        kvGetGPIO(handle, UINT32_MAX, nullptr, &out.input);
    }
    if (covered >= kEndOfBlackLevel) {
        if (int rc = kvGetBlackLevel(handle, &out.black)) return rc;
    }
    if (raw_path(format, mode.dwRDO)) return raw_image(handle, s, record, img, own, policy, format, out);
    return processed_image(handle, s, record, img, own, policy, format, mode, out, state);
}

} // namespace

uint32_t tq_prepare_image_path(void* handle, TQ_DEVICE_SETUP* s) {
    const uint32_t format = s->dwImgDataFormat;
    KVMODE mode{};
    kvGetModeDescriptor(handle, applied_camera_mode(*s), &mode);
    if (format > 6 || raw_path(format, mode.dwRDO)) return 0;
    set_filter(handle, s, format);
    kvSetBitmapFormat(handle, bitmap_format(format));
    return kBytesPerPixel[format];
}

int tqGetImage_internal(void* handle, uint32_t timeout_ms, TQ_IMG* img) {
    if (handle == KV_NO_DEVICE) return KV_ERR_INVALID_HANDLE;
    TQ_DEVICE_SETUP* s = tq_open_handle_setup(handle);
    if (!s) return KV_ERR_INVALID_HANDLE;
    // The record stays while the call runs: a last close waits for it.
    TqProcessRecord* record = tq_image_enter(s);
    if (!record) return KV_ERR_INVALID_HANDLE;
    int rc = KV_ERR_TIMEOUT;
    const auto start = std::chrono::steady_clock::now();
    if (tq_image_take_turn(record, handle, timeout_ms)) {
        // The wait for the other call counts against this call's time-out.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const uint32_t left =
            waited >= static_cast<int64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<uint32_t>(waited);
        rc = get_image(handle, s, record, left, img);
        tq_image_give_turn(record);
    } else if (handle_closing(handle) || record->closing) {
        rc = KV_ERR_NOT_ACQUIRING; // ended by the close as a stop ends a call still waiting for its frame
    } else {
        TQ_LOG(3, "tqGetImage: another image call held the camera for %u ms\n", timeout_ms);
    }
    tq_image_leave(record);
    return rc;
}

extern "C" {

TQ_API int tqGetImage(void* handle, uint32_t timeout_ms, TQ_IMG* img) {
    HandleCall call(handle);
    const unsigned id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)) & 0xFFFF;
    TQ_LOG(2, "TQA(%04x):tqGetImage Started\n", id);
    const int rc = tqGetImage_internal(handle, timeout_ms, img);
    if (rc == KV_SUCCESS)
        TQ_LOG(2, "TQA(%04x):tqGetImage Finished OK\n", id);
    else
        TQ_LOG(3, "TQA(%04x):tqGetImage Finished with ERROR: %d\n", id, rc);
    return rc;
}

} // extern "C"
