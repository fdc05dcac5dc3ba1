// The real backend of the producer: the library's own kv and tq calls and its embedded files.
#include "gentl/gentl_backend.h"

#include <atomic>

#include "tqcam/kv.h"

namespace {

const GentlBackend kCameraInterface = {
    kvGetNumberDevices, kvGetDevice,       kvGetExtention,   kvSetExtention,     tqOpenDevice,    tqCloseDevice,
    tqStartAcquisition, tqStopAcquisition, tqGetImage,       tqGetParamInt,      tqGetParamFloat, tqGetParamString,
    tqSetParamInt,      tqSetParamFloat,   tqSetParamString, kvGetBadPixelsList, SizeofResource,  LoadResource,
};

std::atomic<const GentlBackend*> g_backend{&kCameraInterface};

} // namespace

const GentlBackend& gentl_backend() {
    return *g_backend.load(std::memory_order_acquire);
}

void gentl_set_backend(const GentlBackend* backend) {
    g_backend.store(backend ? backend : &kCameraInterface, std::memory_order_release);
}
