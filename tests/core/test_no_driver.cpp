// A camera whose family driver is only partly in this build (the virtual KH04: modes, exposure, frame
// processing and the device services are there; LUT and cooling are not): which kv calls answer 12, and what
// the others answer, through the shared library's kv interface. The virtual transport has no registers behind
// the device services: those that read one report the failed read.
#include <gtest/gtest.h>

#include <functional>

#include "tqcam/kv.h"

namespace {

TEST(NoFamilyDriver, OnlyTheOperationsNotInThisBuildAnswer12) {
    void* h = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize("KH04", 0x570057, &h), 0);
    EXPECT_EQ(kvInitializeHardware(h), 0);
    int32_t family = -1;
    ASSERT_EQ(kvGetModelFamily(h, &family), 0);
    ASSERT_EQ(family, 3) << "the kh family";

    KVMODE mode{};
    SETMODE request{};
    request.wVersion = 1;
    request.wSize = sizeof request;
    request.dwExposure = 1000;
    KVFILTER filter{};
    KVGETBITMAP bitmap{};
    const KVGETBITMAPOPT options{1, 0, 0, 1};
    KVTRIGGER trigger{0, 3, 0, 0};
    LUT lut{};
    lut.wVersion = 1;
    lut.wSize = sizeof lut;
    BADPIXELSTATISTICS stats{};
    int16_t code = 0;
    float f1 = 0, f2 = 0, f3 = 0, f4 = 0;
    uint32_t u1 = 0, u2 = 0;
    int32_t i1 = 0, i2 = 0;
    double d = 0;
    char text[4][64] = {};
    struct Case {
        const char* call;
        int answer;
        std::function<int()> invoke;
    } cases[] = {
        // The driver's operations in this build.
        {"kvGetModeDescriptor", 0, [&] { return kvGetModeDescriptor(h, 0, &mode); }},
        {"kvGetModeEx", 0, [&] { return kvGetModeEx(h, &request); }},
        {"kvSetExposure", 0, [&] { return kvSetExposure(h, 1000); }},
        {"kvSetOffsetX", 0, [&] { return kvSetOffsetX(h, 0); }},
        {"kvSetHeight", 0, [&] { return kvSetHeight(h, 64); }},
        {"kvSetGainAsync", 0, [&] { return kvSetGainAsync(h, 3.0f); }},
        {"kvGetGainInfo", 0, [&] { return kvGetGainInfo(h, &f1, &f2, &u1, &u2); }},
        {"kvProcessFrame: no frame", 36, [&] { return kvProcessFrame(h); }},
        {"kvRetrieveBitmapAdv: no frame", 36, [&] { return kvRetrieveBitmapAdv(h, &bitmap, &options); }},
        {"kvCorrectBadPixels: no list", 11, [&] { return kvCorrectBadPixels(h, &stats); }},
        {"kvGetMaxBPLSize", 0, [&] { return kvGetMaxBPLSize(h, &i1); }},
        {"kvSetMode", 0, [&] { return kvSetMode(h, 1000, 0, 0, 0, 0, 0); }},
        {"kvSetModeEx", 0, [&] { return kvSetModeEx(h, &request); }},
        // Device services without registers behind them.
        {"kvSetLED", 0, [&] { return kvSetLED(h, 0, static_cast<LED>(0)); }},
        {"kvPingTrigger: status not read", 2, [&] { return kvPingTrigger(h); }},
        {"kvSetGPIO: register not read", 40, [&] { return kvSetGPIO(h, 1, static_cast<GPIO>(0)); }},
        {"kvSetExtention", 0, [&] { return kvSetExtention(h, 1005, 12); }},
        // No sensor to read out mirrored: the flips are codes the camera does not have, as on the kb and kd cameras
        // that cannot flip.
        {"kvSetExtention 1013: no flip", 11, [&] { return kvSetExtention(h, 1013, 1); }},
        {"kvSetExtention 1014: no flip", 11, [&] { return kvSetExtention(h, 1014, 1); }},
        {"kvGetExtention 1013: no flip", 11, [&] { return kvGetExtention(h, 1013, &u1); }},
        {"kvGetExtention 1014: no flip", 11, [&] { return kvGetExtention(h, 1014, &u1); }},
        {"kvGetExtentionDouble: not a code of the family", 11, [&] { return kvGetExtentionDouble(h, 1000, &d); }},
        {"kvGetFactoryInfo", 0, [&] { return kvGetFactoryInfo(h, text[0], text[1], text[2], text[3], &u1); }},
        {"kvGetTemperatureEx: not read", 2, [&] { return kvGetTemperatureEx(h, &f1, &f2); }},
        {"kvResetCamera", 0, [&] { return kvResetCamera(h); }},
        {"kvIsReady: status not read", 0, [&] { return kvIsReady(h); }},
        // Operations not in this build.
        {"kvSetLUT", 12, [&] { return kvSetLUT(h, &lut); }},
        {"kvSetCooling", 12, [&] { return kvSetCooling(h, 1, -10.0f); }},
        // Calls that answer without the driver.
        {"kvSetFPS: the virtual sensor gives no frame period", 11, [&] { return kvSetFPS(h, 10.0f); }},
        {"kvSetGain: stored", 0, [&] { return kvSetGain(h, 12); }},
        {"kvSetGainVal: stored", 0, [&] { return kvSetGainVal(h, 3.0f); }},
        {"kvGetGain", 0, [&] { return kvGetGain(h, &code); }},
        {"kvGetFilter", 0, [&] { return kvGetFilter(h, &filter); }},
        {"kvSetupFilter", 0, [&] { return kvSetupFilter(h, &filter); }},
        {"kvApplyDefaultWhiteBalance", 0, [&] { return kvApplyDefaultWhiteBalance(h); }},
        {"kvSetBitmapFormat", 0, [&] { return kvSetBitmapFormat(h, 0); }},
        {"kvSetTriggerEx", 0, [&] { return kvSetTriggerEx(h, &trigger); }},
        {"kvGetTrigger", 0, [&] { return kvGetTrigger(h, &i1, &i2); }},
        {"kvSetFlashMode", 0, [&] { return kvSetFlashMode(h, 0); }},
        {"kvGetModeTiming", 0, [&] { return kvGetModeTiming(h, &f1, &f2, &f3, &f4); }},
        {"kvGetFPS", 0, [&] { return kvGetFPS(h, &f1); }},
        {"kvIsSetModeComplete", 1, [&] { return kvIsSetModeComplete(h); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.invoke(), c.answer) << c.call;
    EXPECT_EQ(f1, 0.0f) << "no frame rate without a sensor";
    EXPECT_EQ(kvUninitialize(h), 0);
}

} // namespace
