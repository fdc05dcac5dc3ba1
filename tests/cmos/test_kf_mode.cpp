// The kf mode path: requests into the one pending request under the mode mutex, LoadTG applying it into the
// ring, completion, and the requests refused.
#include <atomic>
#include <thread>

#include "kf_fixture.h"
#include "support/capture_stderr.h"
#include "support/mutex_holder.h"
#include "support/status_thread_wait.h"

namespace kftest {
namespace {

class KfMode : public KfCamera {
  protected:
    void SetUp() override {
        KfCamera::SetUp();
        open(kKf9pColour);
        ASSERT_EQ(bring_up(kTextKF9P), 0);
        load(); // mode 0 of the bring-up
        tqsim::clear_wire_log();
    }
    tXMODE* pending() const { return local->mode_list; }
    int pending_count() const {
        int n = 0;
        if (tXMODE* p = local->mode_list) do {
                ++n;
                p = p->pNext;
            } while (p != local->mode_list && n < 10);
        return n;
    }
};

using tqtest::MutexHolder;

TEST_F(KfMode, TwoRequestsBeforeARoundApplyTheSecond) {
    const int32_t before = camera->iSetMode;
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(kf_SetMode(h, camera, 2000, 2, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(pending_count(), 1);
    EXPECT_EQ(camera->iSetMode, before + 2);
    const uint32_t slot = camera->iXModeRing;
    load();
    EXPECT_EQ(pending(), nullptr);
    const tXMODE& applied = camera->XModeRing[slot];
    EXPECT_EQ(applied.dwModeIndex, 2u);
    EXPECT_EQ(applied.dwExposure, 2000u);
    EXPECT_EQ(applied.bySlot, slot);
    EXPECT_EQ(applied.iSeq, before + 1);
    EXPECT_EQ(camera->iXModeRing, (slot + 1) & 0xFF);
    EXPECT_EQ(values_of(writes(), 'A', 7), std::vector<uint16_t>{static_cast<uint16_t>(slot)}) << "the FPGA's slot";
}

TEST_F(KfMode, ExposureOnlyRequestCarriesItsFlags) {
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    load();
    ASSERT_EQ(kf_SetExposure(h, camera, 1000), 0);
    EXPECT_EQ(pending()->bKfExposureOnly, 1u);
    EXPECT_EQ(pending()->bKfChanged, 0u) << "the same exposure";
    EXPECT_EQ(pending()->dwModeIndex, 1u);
    ASSERT_EQ(kf_SetExposure(h, camera, 5000), 0);
    EXPECT_EQ(pending()->bKfChanged, 1u);
    EXPECT_EQ(pending()->dExposure, 0.005);
}

// An exposure change replaces a pending request that programs the whole sensor with one that still does: the mode,
// window and flips it carries reach the sensor, with the new exposure.
TEST_F(KfMode, AnExposureChangeKeepsAPendingWholeRequestWhole) {
    ASSERT_NE(sim->sensor_window().width, 648u);
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 2, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(kf_SetExposure(h, camera, 2000), 0);
    EXPECT_EQ(pending_count(), 1);
    EXPECT_EQ(pending()->bKfExposureOnly, 0u);
    load();
    EXPECT_EQ(sim->sensor_window().width, 648u) << "mode 2's window";
    EXPECT_EQ(camera->XModeRing[(camera->iXModeRing - 1) & 0xFF].dwExposure, 2000u);
    ASSERT_EQ(kf_SetExposure(h, camera, 3000), 0);
    EXPECT_EQ(pending()->bKfExposureOnly, 1u) << "with nothing pending, an exposure change programs the exposure alone";
}

// Until it is applied, a request says which way its frames will be mirrored, so that the image road can tell them
// from the frames of the request in force: a whole request takes the flips written so far, an exposure-only one
// keeps the mirror in force. Applied, it carries the span of the window the driver programmed.
TEST_F(KfMode, APendingRequestSaysWhichWayItsFramesWillBeMirrored) {
    ASSERT_EQ(kf_SetExtention(h, camera, 1013, 1), 0);
    ASSERT_EQ(kf_SetExposure(h, camera, 1000), 0);
    EXPECT_EQ(pending()->wMirrorLines, 0u) << "no mirror in force yet";
    load();
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 0, nullptr, 0, 0, 0, 0), 0);
    EXPECT_NE(pending()->wMirrorLines, 0u);
    EXPECT_EQ(pending()->wMirrorColumns, 0u);
    const uint32_t slot = camera->iXModeRing;
    load();
    ASSERT_TRUE(sim->sensor_window().mirror_rows);
    const uint16_t span = camera->XModeRing[slot].wMirrorLines;
    EXPECT_GT(span, 1u) << "the window's";
    ASSERT_EQ(kf_SetExtention(h, camera, 1013, 0), 0);
    ASSERT_EQ(kf_SetExtention(h, camera, 1014, 1), 0);
    ASSERT_EQ(kf_SetExposure(h, camera, 2000), 0);
    EXPECT_EQ(pending()->wMirrorLines, span) << "the mirror in force";
    EXPECT_EQ(pending()->wMirrorColumns, 0u);
}

TEST_F(KfMode, RegionRoundsToLinePairsAndSetsTheWindow) {
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 0, nullptr, 0, 33, 2592, 301), 0);
    const tXMODE& r = *pending();
    EXPECT_EQ(r.mode.minCy, 2u);
    EXPECT_EQ(r.dwOutLines, 302u);
    EXPECT_EQ(r.dwOutY, 32u);
    EXPECT_EQ(r.dwRoiY, 33u);
    EXPECT_EQ(r.dwFieldLines, 303u) << "and the dummy line";
    EXPECT_EQ(r.dwKfRowStart, 54u + 32u) << "the window starts at the even output line";
    EXPECT_EQ(r.dwKfRowCount, 303u);
    EXPECT_EQ(r.dwKfColCount, 2592u);
    // In a mode of skip 4 a line of the region is four sensor rows.
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 4, nullptr, 0, 10, 648, 100), 0);
    EXPECT_EQ(pending()->dwKfRowStart, 54u + 10u * 4);
    EXPECT_EQ(pending()->dwKfRowCount, 101u * 4);
    // A region past the mode's end is refused and leaves the pending request as it was.
    EXPECT_EQ(kf_SetMode(h, camera, 1000, 0, nullptr, 0, 1900, 2592, 100), 11);
    EXPECT_EQ(pending()->dwKfRowStart, 54u + 10u * 4);
    EXPECT_EQ(camera->dwRegion[1], 10u);
}

TEST_F(KfMode, SetModeExTakesPacketsPerTransferFrom5To256) {
    const int32_t start = camera->iPPTB;
    SETMODE r{};
    r.dwMode = 1;
    r.dwExposure = 1000;
    for (uint32_t pptb : {4u, 257u}) {
        r.dwPPTB = pptb;
        ASSERT_EQ(kf_SetModeEx(h, camera, &r), 0);
        EXPECT_EQ(camera->iPPTB, start) << pptb;
    }
    r.dwPPTB = 256;
    ASSERT_EQ(kf_SetModeEx(h, camera, &r), 0);
    EXPECT_EQ(camera->iPPTB, 256);
    EXPECT_EQ(pending()->dwModeIndex, 1u);
}

TEST_F(KfMode, RingSlotWrapsAfter255) {
    camera->iXModeRing = 255;
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 0, nullptr, 0, 0, 0, 0), 0);
    load();
    EXPECT_EQ(camera->XModeRing[255].bySlot, 255);
    EXPECT_EQ(camera->iXModeRing, 0u);
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    load();
    EXPECT_EQ(camera->XModeRing[0].dwModeIndex, 1u);
    EXPECT_EQ(camera->iXModeRing, 1u);
}

TEST_F(KfMode, RefusedRequestsAnswer11AndChangeNothing) {
    camera->modes[5].dwFields = 0;
    camera->modes[6].dwBinY = 6;
    SETMODE ex{};
    ex.dwPPTB = 64;
    for (uint32_t mode : {7u, 5u, 6u, 1000u}) {
        SCOPED_TRACE(mode);
        const int32_t seq = camera->iSetMode, pptb = camera->iPPTB;
        EXPECT_EQ(kf_SetMode(h, camera, 1234, mode, nullptr, 0, 0, 0, 0), KV_ERR_INVALID_ARG);
        ex.dwMode = mode;
        EXPECT_EQ(kf_SetModeEx(h, camera, &ex), KV_ERR_INVALID_ARG);
        EXPECT_EQ(pending(), nullptr);
        EXPECT_EQ(camera->iSetMode, seq);
        EXPECT_EQ(camera->iPPTB, pptb);
        EXPECT_EQ(camera->dwModeIndex, 0u);
        EXPECT_EQ(camera->dwExposure, 0u);
    }
    // A listed mode with an exposure or a region the camera cannot take: the transfer size stays too.
    const struct {
        uint32_t exposure, width;
    } beyond[] = {{kKfMaxExposureUs + 1, 0}, {1000, camera->modes[0].dwCx + 4}};
    ex.dwMode = 0;
    for (const auto& b : beyond) {
        SCOPED_TRACE(b.exposure);
        ex.dwExposure = b.exposure;
        ex.dwWidth = b.width;
        ex.dwHeight = b.width ? camera->modes[0].dwCy : 0;
        const int32_t pptb = camera->iPPTB;
        EXPECT_EQ(kf_SetModeEx(h, camera, &ex), KV_ERR_INVALID_ARG);
        EXPECT_EQ(pending(), nullptr);
        EXPECT_EQ(camera->iPPTB, pptb);
        EXPECT_EQ(camera->dwExposure, 0u);
    }
}

TEST_F(KfMode, MutexHeldElsewhereTimesOutWith10) {
    const uint32_t timeouts = camera->dwLoadTGTimeout;
    const uint64_t start = usb20test::virtual_ms();
    {
        MutexHolder hold(local->mode_mutex);
        tqtest::CaptureStderr err;
        EXPECT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), KV_ERR_TIMEOUT);
        EXPECT_NE(err.text().find("LoadTG dwLoadTGTimeout"), std::string::npos);
        EXPECT_GE(usb20test::virtual_ms() - start, 5000u);
        EXPECT_EQ(kf_SetExposure(h, camera, 1000), KV_ERR_TIMEOUT);
    }
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 2);
    EXPECT_EQ(pending(), nullptr);
}

TEST_F(KfMode, LoadTGFindingTheMutexBusyAppliesNextRound) {
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(kvIsSetModeComplete(handle), 0);
    const uint32_t timeouts = camera->dwLoadTGTimeout;
    {
        MutexHolder hold(local->mode_mutex);
        EXPECT_EQ(kf_LoadTG(h, camera), KV_ERR_TIMEOUT);
    }
    EXPECT_EQ(camera->dwLoadTGTimeout, timeouts + 1);
    EXPECT_NE(pending(), nullptr) << "still pending";
    EXPECT_TRUE(writes().empty());
    load();
    EXPECT_EQ(pending(), nullptr);
    EXPECT_FALSE(writes().empty());
    EXPECT_EQ(kvIsSetModeComplete(handle), 1);
}

TEST_F(KfMode, ApplyingStoresTheModeTiming) {
    ASSERT_EQ(kf_SetMode(h, camera, 1000, 1, nullptr, 0, 0, 0, 0), 0);
    load();
    float t[4] = {}, fps = 0;
    ASSERT_EQ(kvGetModeTiming(handle, &t[0], &t[1], &t[2], &t[3]), 0);
    EXPECT_GT(t[0], 0.0f);
    EXPECT_EQ(t[0], t[2]);
    EXPECT_EQ(t[1], t[3]);
    ASSERT_EQ(kvGetFPS(handle, &fps), 0);
    EXPECT_FLOAT_EQ(fps, 1.0f / t[3]);
    EXPECT_EQ(camera->fFrameRateLimit, fps) << "a changed mode resets the limit";
}

// The whole path on the virtual clock: kvInitializeHardware starts the status thread, whose rounds apply what
// the kv calls request.
TEST_F(KfCamera, StatusThreadAppliesTheRequests) {
    open(kKf9pColour);
    release_state(); // the status thread's rounds take it
    ASSERT_EQ(kvInitializeHardware(handle), 0);
    EXPECT_TRUE(tqtest::eventually([&] { return kvIsSetModeComplete(handle) == 1; })) << "mode 0";
    ASSERT_EQ(kvSetMode(handle, 3000, 2, 0, 0, 0, 0), 0);
    EXPECT_TRUE(tqtest::eventually([&] { return sim->sensor_window().width == 648; }));
    EXPECT_EQ(kvIsSetModeComplete(handle), 1);
    ASSERT_EQ(kvSetExposure(handle, 7000), 0);
    EXPECT_TRUE(tqtest::eventually([&] { return kvIsSetModeComplete(handle) == 1; }));
    SETMODE r{};
    r.wVersion = 1;
    r.wSize = sizeof r;
    ASSERT_EQ(kvGetModeEx(handle, &r), 0);
    EXPECT_EQ(r.dwMode, 2u);
    EXPECT_EQ(r.dwExposure, 7000u);
    const tXMODE& last = camera->XModeRing[(camera->iXModeRing - 1) & 0xFF];
    EXPECT_EQ(last.dwExposure, 7000u);
    EXPECT_EQ(last.bKfExposureOnly, 1u);
}

} // namespace
} // namespace kftest
