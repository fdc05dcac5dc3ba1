// kf and kh cameras through the shared library's kv interface: simulated KF9P and KF9J cameras brought up,
// described, switched between modes and frame rates and switched off at the last close; the virtual kh
// cameras brought up without a USB request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <thread>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sim/core/sim_fixture.h"
#include "sim/models/usb20_camera.h"
#include "support/status_thread_wait.h"
#include "tqcam/kv.h"

namespace {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqtest::eventually;

class KfEndToEnd : public tqsim::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        char tmpl[] = "/tmp/tqcam_kf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TQCAM_RESOURCES", (dir_ + "/").c_str(), 1);
    }
    void TearDown() override {
        unlink((dir_ + "/config.ini").c_str());
        rmdir(dir_.c_str());
        SimTest::TearDown();
    }
    // The Resources folder's config.ini asks for 1024-byte packets, or leaves the 512-byte default.
    void set_large_packets(bool large) {
        const std::string path = dir_ + "/config.ini";
        unlink(path.c_str());
        if (!large) return;
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("[BrimCode\\kv77api]\nusb20pktsize=1\n", f);
        fclose(f);
    }
    std::string dir_;
};

struct Model {
    const char* name;
    uint32_t serial;
    uint16_t bcd;
    int modes;
    uint32_t width0, width1; // output widths of modes 0 and 1
    uint8_t sensor;
    uint16_t hblank, vblank; // blanking registers
    // At half the rate of mode 0 the frame grows by vertical blanking: the line is at its longest already
    // (the MT9P031's horizontal blanking ends at 4095). Otherwise the line grows first.
    bool vertical;
    uint16_t enable, disabled; // the output or reset register and its value when off
};

const Model kModels[] = {
    {"KF9P (KF9P.TM)", 0x13370059, 3, 7, 2592, 1296, 0x48, 0x05, 0x06, true, 0x07, 0x1F80},
    {"KF9P (KF9PS.TM)", 0x13380058, 5, 7, 2592, 1296, 0x48, 0x05, 0x06, false, 0x07, 0x1F80},
    {"KF9J (KF_MT9J003.TM)", 0x13380059, 7, 3, 3664, 1832, 0x10, 0x1148, 0x114A, false, 0x301A, 0x1010},
};

TEST_F(KfEndToEnd, CameraIsBroughtUpTakesModesAndIsSwitchedOff) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        std::shared_ptr<Usb20Camera> sim;
        Usb20CameraConfig config = Usb20CameraConfig::ready(m.bcd);
        config.serial = m.serial;
        const int dev = Usb20Camera::add(config, &sim);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(nullptr, m.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        int32_t family = -1;
        ASSERT_EQ(kvGetModelFamily(h, &family), 0);
        EXPECT_EQ(family, 2);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; })) << "mode 0 applied";
        EXPECT_EQ(sim->sensor_window().width, m.width0);
        if (m.sensor == 0x48) {
            EXPECT_TRUE(sim->sensor_window().runs);
        }

        for (int i = 0; i < m.modes; ++i) {
            KVMODE d{};
            EXPECT_EQ(kvGetModeDescriptor(h, static_cast<uint32_t>(i), &d), 0) << i;
        }
        KVMODE d{};
        EXPECT_EQ(kvGetModeDescriptor(h, static_cast<uint32_t>(m.modes), &d), KV_ERR_INVALID_ARG);
        EXPECT_EQ(kvSetMode(h, 1000, static_cast<uint32_t>(m.modes), 0, 0, 0, 0), KV_ERR_INVALID_ARG);

        ASSERT_EQ(kvSetMode(h, 1000, 1, 0, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        const tqsim::SensorWindow w = sim->sensor_window();
        EXPECT_EQ(w.width, m.width1);
        EXPECT_EQ(w.bin_x, 2u);
        EXPECT_EQ(w.bin_y, 2u);
        float t[4] = {}, fps = 0;
        ASSERT_EQ(kvGetModeTiming(h, &t[0], &t[1], &t[2], &t[3]), 0);
        ASSERT_EQ(kvGetFPS(h, &fps), 0);
        ASSERT_GT(t[3], 0.0f);
        EXPECT_FLOAT_EQ(fps, 1.0f / t[3]);

        // Mode 0 at half its rate, the same exposure: more blanking.
        ASSERT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        ASSERT_EQ(kvGetFPS(h, &fps), 0);
        const uint16_t line = sim->i2c_register(m.sensor, m.hblank), frame = sim->i2c_register(m.sensor, m.vblank);
        ASSERT_EQ(kvSetFPS(h, fps / 2), 0);
        ASSERT_EQ(kvSetExposure(h, 1000), 0);
        const uint16_t grows = m.vertical ? m.vblank : m.hblank;
        const uint16_t before = m.vertical ? frame : line;
        EXPECT_TRUE(eventually([&] { return sim->i2c_register(m.sensor, grows) > before; }))
            << "blanking register " << grows << " stays at " << before;
        float half = 0;
        ASSERT_EQ(kvGetFPS(h, &half), 0);
        EXPECT_FLOAT_EQ(half, fps / 2);

        EXPECT_EQ(kvUninitialize(h), 0);
        EXPECT_EQ(sim->i2c_register(m.sensor, m.enable), m.disabled) << "the last close switches the sensor off";
        tqsim::remove(dev);
    }
}

constexpr uint32_t kFieldWaitMs = 10000;

// The next complete frame merged: 0, or the first failing step's status.
int next_frame(void* h) {
    for (int tries = 0; tries < 50; ++tries) {
        if (int rc = kvWaitForField(h, kFieldWaitMs)) return rc;
        FLD* field = nullptr;
        const int taken = kvAcquireField(h, &field);
        if (taken == KV_ERR_NO_DATA) continue;
        if (taken != 0) return taken;
        if (int rc = kvUpdateFrame(h, field)) return rc;
        if (kvIsFrameComplete(h) == 1) return 0;
    }
    return KV_ERR_TIMEOUT;
}

struct Grab {
    const char* name;
    uint32_t serial;
    uint16_t bcd;
    uint32_t mode;   // a binned mode
    uint16_t packet; // bytes per packet (config.ini's usb20pktsize)
};

const Grab kGrabs[] = {
    {"KF9P, 1024-byte packets", 0x13370059, 3, 1, 1024},
    {"KF9P, 512-byte packets", 0x13380058, 5, 1, 512},
    {"KF9J, 1024-byte packets", 0x13380059, 7, 1, 1024},
    {"KF9J, 512-byte packets", 0x13380059, 7, 1, 512},
};

// Images of the simulated camera's pattern arrive through the kf worker and merges: their geometry is the
// mode's, their samples the pattern's at the sensor positions they map to, and they turn into bitmaps.
TEST_F(KfEndToEnd, SimulatedImagesArriveAsFramesOfTheMode) {
    for (const Grab& g : kGrabs) {
        SCOPED_TRACE(g.name);
        set_large_packets(g.packet == 1024);
        std::shared_ptr<Usb20Camera> sim;
        Usb20CameraConfig config = Usb20CameraConfig::ready(g.bcd);
        config.serial = g.serial;
        const int dev = Usb20Camera::add(config, &sim);
        auto source = std::make_shared<tqsim::KfImageSource>();
        sim->set_source(source);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(nullptr, g.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        ASSERT_EQ(kvSetMode(h, 1000, g.mode, 0, 0, 0, 0), 0);
        ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        KVMODEX mode{};
        ASSERT_EQ(kvGetModeDescriptorEx(h, g.mode, &mode), 0);
        ASSERT_EQ(kvStartAcquisition(h), 0);
        EXPECT_EQ(sim->fpga_register(12), g.packet);

        KVGETBITMAP bitmap{};
        for (int frames = 0; frames < 2; ++frames) {
            SCOPED_TRACE(frames);
            ASSERT_EQ(next_frame(h), 0);
            KVGETFRAMEEX frame{};
            ASSERT_EQ(kvRetrieveFrameEx(h, &frame), 0);
            EXPECT_EQ(frame.dwWidth, mode.dwCx);
            EXPECT_EQ(frame.dwHeight, mode.dwCy);
            EXPECT_EQ(kvIsBufferOK(h), 1);
            // Frame line y is the window's row y + 1 (the field's first line is not part of the image).
            const tqsim::SensorWindow w = sim->sensor_window();
            FIELDINFO info{};
            info.wVersion = 1;
            info.wSize = sizeof info;
            ASSERT_EQ(kvGetFieldInfo(h, &info), 0);
            const uint64_t number = info.dwField - 1;
            for (uint32_t y : {0u, 1u, 7u, mode.dwCy - 1}) {
                for (uint32_t x : {0u, 1u, 5u, mode.dwCx - 1}) {
                    uint16_t v = 0;
                    ASSERT_EQ(kvGetRawPixelEx(h, x, y, &v), 0);
                    const uint16_t want = tqsim::KfImageSource::pattern(number, w.row_start + (y + 1) * w.skip_y,
                                                                        w.col_start + x * w.skip_x, 0, 0);
                    ASSERT_EQ(v, want) << "x " << x << " y " << y;
                }
            }
            KVFILTER filter{};
            ASSERT_EQ(kvGetFilter(h, &filter), 0);
            for (uint32_t format : {0u, 1u, 3u}) {
                filter.format = format;
                ASSERT_EQ(kvSetupFilter(h, &filter), 0);
                EXPECT_EQ(kvProcessFrame(h), 0) << "format " << format;
            }
            for (int32_t bits : {8, 16}) {
                filter.bits = bits;
                ASSERT_EQ(kvSetupFilter(h, &filter), 0);
                const KVGETBITMAPOPT options{0, 0, 0, 1};
                ASSERT_EQ(kvRetrieveBitmapAdv(h, &bitmap, &options), 0) << bits;
                EXPECT_EQ(bitmap.dwWidth, mode.dwCx);
                EXPECT_EQ(bitmap.dwHeight, mode.dwCy);
            }
        }
        EXPECT_EQ(kvFreeBitmap(h, &bitmap.pData), 0);
        EXPECT_EQ(kvStopAcquisition(h), 0);
        EXPECT_EQ(kvUninitialize(h), 0);
        tqsim::remove(dev);
    }
}

// A simulated KF9P (or KF9J) opened, brought up and acquiring in `mode`; the test's source streams for it.
struct Acquiring {
    Acquiring(uint32_t serial, uint16_t bcd, uint32_t mode) {
        Usb20CameraConfig config = Usb20CameraConfig::ready(bcd);
        config.serial = serial;
        dev = Usb20Camera::add(config, &sim);
        source = std::make_shared<tqsim::KfImageSource>();
        sim->set_source(source);
        EXPECT_EQ(kvInitialize(nullptr, serial, &h), 0);
        EXPECT_EQ(kvInitializeHardware(h), 0);
        EXPECT_EQ(kvSetMode(h, 1000, mode, 0, 0, 0, 0), 0);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
    }
    ~Acquiring() {
        kvStopAcquisition(h);
        EXPECT_EQ(kvUninitialize(h), 0);
        tqsim::remove(dev);
    }
    int dev = -1;
    std::shared_ptr<Usb20Camera> sim;
    std::shared_ptr<tqsim::KfImageSource> source;
    void* h = KV_NO_DEVICE;
};

KVGETFRAMEEX retrieved(void* h) {
    KVGETFRAMEEX frame{};
    EXPECT_EQ(kvRetrieveFrameEx(h, &frame), 0);
    return frame;
}

TEST_F(KfEndToEnd, SnapshotMarksEndAWaitingEventWait) {
    Acquiring a(0x13370059, 3, 2);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    for (int32_t selector : {0, 1}) {
        SCOPED_TRACE(selector);
        std::atomic<int> waited{-1};
        std::thread waiter([&] { waited = kvWaitForEvent(a.h, selector, kFieldWaitMs); });
        // Every packet from now until the wait has returned carries the mark: one parsed after the waiter has
        // reset its event ends the wait, however the two threads run.
        a.source->mark_next(selector == 0 ? 0xBEBE : 0xBABA, std::numeric_limits<uint64_t>::max());
        waiter.join();
        a.source->mark_next(0, 0);
        EXPECT_EQ(waited.load(), 0);
    }
    // The marked packets were taken: frames still arrive whole.
    ASSERT_EQ(next_frame(a.h), 0);
}

TEST_F(KfEndToEnd, LostPacketShowsInTheFrame) {
    Acquiring a(0x13370059, 3, 2);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    EXPECT_EQ(kvIsBufferOK(a.h), 1);
    a.source->lose_packet_ahead(3000);
    // Frames until the one that lost the packet has been merged.
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        ASSERT_EQ(next_frame(a.h), 0);
        seen = kvIsBufferOK(a.h) == 0;
    }
    EXPECT_TRUE(seen) << "a frame reported its lost packet";
    ASSERT_EQ(next_frame(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    EXPECT_EQ(kvIsBufferOK(a.h), 1) << "later frames are whole again";
}

TEST_F(KfEndToEnd, ModeChangeWhileAcquiringBringsTheNewGeometry) {
    Acquiring a(0x13370059, 3, 2);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    EXPECT_EQ(retrieved(a.h).dwWidth, 648u);
    ASSERT_EQ(kvSetMode(a.h, 1000, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(kvWaitForNewMode(a.h, kFieldWaitMs), 0);
    // Fields taken before the change may still wait in the ring; then only the new geometry.
    bool changed = false;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(next_frame(a.h), 0);
        const uint32_t width = retrieved(a.h).dwWidth;
        if (changed) {
            EXPECT_EQ(width, 1296u) << "frame " << i;
        }
        changed = changed || width == 1296u;
    }
    EXPECT_TRUE(changed);
    // A region of mode 1: its lines.
    ASSERT_EQ(kvSetMode(a.h, 1000, 1, 0, 100, 1296, 200), 0);
    ASSERT_EQ(kvWaitForNewMode(a.h, kFieldWaitMs), 0);
    changed = false;
    for (int i = 0; i < 8 && !changed; ++i) {
        ASSERT_EQ(next_frame(a.h), 0);
        changed = retrieved(a.h).dwHeight == 200u;
    }
    EXPECT_TRUE(changed) << "frames of the region's 200 lines";
}

TEST_F(KfEndToEnd, OutputDepthAndSoftwareTrigger) {
    Acquiring a(0x13370059, 5, 2);
    // 8- and 10-bit output: the samples are the pattern's low 8 or 10 bits.
    const struct {
        uint32_t bits;
        uint16_t fpga_depth;
    } depths[] = {{8, 0}, {10, 1}};
    for (const auto& d : depths) {
        SCOPED_TRACE(d.bits);
        ASSERT_EQ(kvSetExtention(a.h, 1005, d.bits), 0);
        ASSERT_EQ(kvSetMode(a.h, 1000, 2, 0, 0, 0, 0), 0);
        ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(a.h) == 1; }));
        EXPECT_EQ(a.sim->fpga_register(4), d.fpga_depth);
        ASSERT_EQ(kvStartAcquisition(a.h), 0);
        ASSERT_EQ(next_frame(a.h), 0);
        FIELDINFO info{};
        info.wVersion = 1;
        info.wSize = sizeof info;
        ASSERT_EQ(kvGetFieldInfo(a.h, &info), 0);
        const tqsim::SensorWindow w = a.sim->sensor_window();
        for (uint32_t x : {0u, 5u, 17u}) {
            uint16_t v = 0;
            ASSERT_EQ(kvGetRawPixelEx(a.h, x, 3, &v), 0);
            EXPECT_EQ(v, tqsim::KfImageSource::pattern(info.dwField - 1, w.row_start + 4 * w.skip_y,
                                                       w.col_start + x * w.skip_x, 0, 0) &
                             ((1u << d.bits) - 1))
                << x;
        }
        ASSERT_EQ(kvStopAcquisition(a.h), 0);
    }

    // Software trigger: one frame per ping.
    ASSERT_EQ(kvSetTrigger(a.h, 4, 0), 0);
    ASSERT_EQ(kvSetMode(a.h, 1000, 2, 0, 0, 0, 0), 0);
    ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(a.h) == 1; }));
    EXPECT_EQ(a.sim->fpga_register(8), 2);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    EXPECT_EQ(kvWaitForField(a.h, 300), KV_ERR_TIMEOUT) << "no frame without a trigger";
    for (int ping = 0; ping < 2; ++ping) {
        SCOPED_TRACE(ping);
        ASSERT_EQ(kvPingTrigger(a.h), 0);
        ASSERT_EQ(next_frame(a.h), 0);
        EXPECT_EQ(kvWaitForField(a.h, 300), KV_ERR_TIMEOUT) << "one frame per ping";
    }
    EXPECT_EQ(a.sim->triggers(), 2);
}

// The flips (extension codes 1013 rows, 1014 columns) read back and reach the sensor with the next mode, and the
// stream start keeps them: the images show the window mirrored. 0 puts the rows and columns back in order.
TEST_F(KfEndToEnd, FlipsMirrorTheImagesOfTheNextModeAndReadBack) {
    Acquiring a(0x13370059, 5, 2);
    const struct { uint32_t vertical, horizontal; } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vertical " << c.vertical << ", horizontal " << c.horizontal);
        ASSERT_EQ(kvSetExtention(a.h, 1013, c.vertical ? 5 : 0), 0);
        ASSERT_EQ(kvSetExtention(a.h, 1014, c.horizontal), 0);
        uint32_t vertical = 9, horizontal = 9;
        ASSERT_EQ(kvGetExtention(a.h, 1013, &vertical), 0);
        ASSERT_EQ(kvGetExtention(a.h, 1014, &horizontal), 0);
        EXPECT_EQ(vertical, c.vertical);
        EXPECT_EQ(horizontal, c.horizontal);
        ASSERT_EQ(kvSetMode(a.h, 1000, 2, 0, 0, 0, 0), 0);
        ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(a.h) == 1; }));
        ASSERT_EQ(kvStartAcquisition(a.h), 0);
        ASSERT_EQ(next_frame(a.h), 0);
        const tqsim::SensorWindow w = a.sim->sensor_window();
        EXPECT_EQ(w.mirror_rows, c.vertical != 0);
        EXPECT_EQ(w.mirror_columns, c.horizontal != 0);
        FIELDINFO info{};
        info.wVersion = 1;
        info.wSize = sizeof info;
        ASSERT_EQ(kvGetFieldInfo(a.h, &info), 0);
        const KVGETFRAMEEX frame = retrieved(a.h);
        // Frame line y is readout line y + 1 of the window; a mirrored readout starts at the window's far end, one
        // row or column past it (the window's counts are even), and keeps the Bayer phase.
        for (uint32_t y : {0u, 1u, frame.dwHeight - 1})
            for (uint32_t x : {0u, 1u, frame.dwWidth - 1}) {
                const uint32_t line = y + 1, row = c.vertical ? w.height - line : line;
                const uint32_t column = c.horizontal ? w.width - x : x;
                uint16_t v = 0;
                ASSERT_EQ(kvGetRawPixelEx(a.h, x, y, &v), 0);
                EXPECT_EQ(v, tqsim::KfImageSource::pattern(info.dwField - 1, w.row_start + row * w.skip_y,
                                                           w.col_start + column * w.skip_x, 0, 0))
                    << "x " << x << " y " << y;
            }
        ASSERT_EQ(kvStopAcquisition(a.h), 0);
    }
}

// The orientation of the current frame of the pattern, sampled on every 8th line (the last one too) at both ends
// and the middle of the line: 0 in order, 1 both flips, -1 neither (a frame partly mirrored among them).
int orientation(void* h, const tqsim::SensorWindow& window) {
    FIELDINFO info{};
    info.wVersion = 1;
    info.wSize = sizeof info;
    if (kvGetFieldInfo(h, &info) != 0) return -1;
    const KVGETFRAMEEX frame = retrieved(h);
    std::vector<uint32_t> lines;
    for (uint32_t y = 0; y < frame.dwHeight; y += 8)
        lines.push_back(y);
    lines.push_back(frame.dwHeight - 1);
    int seen = -2;
    for (uint32_t y : lines)
        for (uint32_t x : {0u, 1u, frame.dwWidth / 2, frame.dwWidth - 1}) {
            uint16_t v = 0;
            if (kvGetRawPixelEx(h, x, y, &v) != 0) return -1;
            int match = -1;
            for (int flipped : {0, 1}) {
                tqsim::SensorWindow w = window;
                w.mirror_rows = w.mirror_columns = flipped != 0;
                // Frame line y is read-out line y + 1.
                const uint32_t row = w.row_start + w.line_of(y + 1) * w.skip_y;
                const uint32_t column = w.col_start + w.column_of(x) * w.skip_x;
                if (v == tqsim::KfImageSource::pattern(info.dwField - 1, row, column, 0, 0)) match = flipped;
            }
            if (match < 0 || (seen >= 0 && match != seen)) return -1;
            seen = match;
        }
    return seen < 0 ? -1 : seen;
}

// Flips written while acquiring wait for the next mode request, also across a stop and start of the stream; the
// request's frames then come mirrored, never a frame partly so. (Under ThreadSanitizer the flips test above covers
// the stream start's read of the mirror in force; this one is left to the other passes.)
TEST_F(KfEndToEnd, FlipsWrittenWhileAcquiringApplyFromTheNextModeRequest) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the flips test above reads the mirror at the stream start under ThreadSanitizer";
#endif
    Acquiring a(0x13370059, 3, 2);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    const tqsim::SensorWindow w = a.sim->sensor_window();
    EXPECT_EQ(orientation(a.h, w), 0);
    ASSERT_EQ(kvSetExtention(a.h, 1013, 1), 0);
    ASSERT_EQ(kvSetExtention(a.h, 1014, 1), 0);
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart ? "after a stop and start" : "while acquiring");
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(next_frame(a.h), 0);
            EXPECT_EQ(orientation(a.h, w), 0) << "frame " << i;
        }
        ASSERT_EQ(kvStopAcquisition(a.h), 0);
        ASSERT_EQ(kvStartAcquisition(a.h), 0);
    }
    ASSERT_EQ(kvSetMode(a.h, 1000, 2, 0, 0, 0, 0), 0);
    ASSERT_EQ(kvWaitForNewMode(a.h, kFieldWaitMs), 0);
    // Frames taken before the request may still wait in the ring; then only mirrored ones.
    bool mirrored = false;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(next_frame(a.h), 0);
        const int o = orientation(a.h, w);
        ASSERT_GE(o, 0) << "frame " << i << " is partly mirrored";
        if (mirrored) {
            EXPECT_EQ(o, 1) << "frame " << i;
        }
        mirrored = mirrored || o == 1;
    }
    EXPECT_TRUE(mirrored);
}

// A listed dark pixel with a dark and a bright neighbour (two columns right, two rows down: a colour list) on a
// flat field, in a region of the full width: with each flip setting (the KF9J: both flips), the frame shows each at
// its mirrored place (the sensor keeps its Bayer phase, one row or column further on), the correction makes each
// the mean of its listed-free neighbours in the image, which lie mirrored too, and no other pixel changes. (No state
// of threads of its own: the plain and sanitizer passes run it, ThreadSanitizer's does not.)
TEST_F(KfEndToEnd, BadPixelCorrectionFollowsTheFlips) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no state of threads of its own";
#endif
    struct Flips {
        uint32_t vertical, horizontal;
    };
    const Flips every[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, both[] = {{1, 1}};
    // The MT9J003 counts its read-out otherwise (an odd number of rows in a region): both flips show it.
    const struct {
        const char* name;
        uint32_t serial;
        uint16_t bcd;
        uint32_t width;
        std::span<const Flips> flips;
    } cameras[] = {{"KF9P", 0x13370059, 3, 2592, every}, {"KF9J", 0x13380059, 7, 3664, both}};
    constexpr uint16_t kFlat = 1000, kDark = 100, kBright = 3000;
    constexpr uint32_t kTop = 40, kLines = 12; // the region: its first line (even) and its lines
    // Image positions (column, line) of the listed pixels: A dark, B bright two columns right, C dark two lines down.
    const struct {
        uint32_t x, y;
        uint16_t value;
    } listed[] = {{100, 4, kDark}, {102, 4, kBright}, {100, 6, kDark}};
    for (const auto& cam : cameras) {
        SCOPED_TRACE(cam.name);
        Acquiring a(cam.serial, cam.bcd, 0);
        ASSERT_EQ(kvSetMode(a.h, 1000, 0, 0, kTop, cam.width, kLines), 0);
        ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(a.h) == 1; }));
        // The in-order frame's pixel (x, y) is sensor column x, row y + 1 of the window: the sensor's defects there.
        const tqsim::SensorWindow window = a.sim->sensor_window();
        a.source->set_image([&](uint64_t, uint32_t row, uint32_t column, double, double) {
            for (const auto& p : listed)
                if (column == window.col_start + p.x && row == window.row_start + p.y + 1) return p.value;
            return kFlat;
        });
        // List rows count from the mode's first line; the list is a colour camera's.
        std::string text = "POINTS total : 3\n";
        for (const auto& p : listed)
            text += std::string(p.value == kDark ? "Dark" : "Bright") + " Point at " + std::to_string(p.x) + ", " +
                    std::to_string(kTop + p.y) + "\n";
        BADPIXELSTATISTICS list{};
        ASSERT_EQ(kvParseBadPixelsList(a.h, text.c_str(), &list, 1), 0);
        for (const Flips& f : cam.flips) {
            SCOPED_TRACE(testing::Message() << "vertical " << f.vertical << ", horizontal " << f.horizontal);
            ASSERT_EQ(kvSetExtention(a.h, 1013, f.vertical), 0);
            ASSERT_EQ(kvSetExtention(a.h, 1014, f.horizontal), 0);
            ASSERT_EQ(kvSetMode(a.h, 1000, 0, 0, kTop, cam.width, kLines), 0);
            ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(a.h) == 1; }));
            ASSERT_EQ(kvStartAcquisition(a.h), 0);
            ASSERT_EQ(next_frame(a.h), 0);
            tqsim::SensorWindow w = a.sim->sensor_window();
            ASSERT_EQ(w.mirror_rows, f.vertical != 0);
            ASSERT_EQ(w.mirror_columns, f.horizontal != 0);
            const KVGETFRAMEEX frame = retrieved(a.h);
            ASSERT_EQ(frame.dwHeight, kLines);
            // Where the sensor's read-out puts each listed pixel: frame line y is read-out line y + 1.
            std::vector<std::pair<uint32_t, uint32_t>> at;
            for (const auto& p : listed) {
                uint32_t x = 0, y = 0;
                while (x < frame.dwWidth && w.column_of(x) != p.x)
                    ++x;
                while (y < frame.dwHeight && w.line_of(y + 1) != p.y + 1)
                    ++y;
                ASSERT_LT(x, frame.dwWidth);
                ASSERT_LT(y, frame.dwHeight);
                uint16_t v = 0;
                ASSERT_EQ(kvGetRawPixelEx(a.h, x, y, &v), 0);
                ASSERT_EQ(v, p.value) << "the defect at " << x << ", " << y;
                at.emplace_back(x, y);
            }
            const size_t words = size_t{frame.dwPitch} * frame.dwLines;
            const std::vector<uint16_t> before(frame.pData, frame.pData + words);
            ASSERT_EQ(kvCorrectBadPixels(a.h, &list), 0);
            for (const auto& [x, y] : at) {
                uint16_t v = 0;
                ASSERT_EQ(kvGetRawPixelEx(a.h, x, y, &v), 0);
                EXPECT_EQ(v, kFlat) << "listed pixel at " << x << ", " << y;
            }
            size_t changed = 0;
            for (size_t i = 0; i < words; ++i)
                changed += frame.pData[i] != before[i];
            EXPECT_EQ(changed, std::size(listed)) << "only the listed pixels change";
            ASSERT_EQ(kvStopAcquisition(a.h), 0);
        }
        ASSERT_EQ(kvReleaseBadPixelsList(a.h, &list), 0);
    }
}

// The MT9J003's black level is its pedestal register, at the frame's depth.
TEST_F(KfEndToEnd, Kf9jBlackLevelFollowsThePedestal) {
    Acquiring a(0x13380059, 7, 1);
    a.sim->set_i2c_register(0x10, 0x301E, 0xA8);
    ASSERT_EQ(kvStartAcquisition(a.h), 0);
    ASSERT_EQ(next_frame(a.h), 0);
    uint32_t level = 0;
    ASSERT_EQ(kvGetBlackLevel(a.h, &level), 0);
    EXPECT_EQ(level, 0xA8u);
    a.sim->set_i2c_register(0x10, 0x301E, 0x40);
    ASSERT_EQ(next_frame(a.h), 0);
    ASSERT_EQ(kvGetBlackLevel(a.h, &level), 0);
    EXPECT_EQ(level, 0x40u);
}

// The virtual kh cameras' test pattern arrives through the kh merges in mode 0's geometry; the raw merge keeps
// the pixels in the field.
TEST_F(KfEndToEnd, VirtualKhCamerasDeliverFrames) {
    const struct {
        const char* name;
        uint32_t serial;
    } cameras[] = {{"KH04", 0x570057}, {"KH13", 0x540054}, {"KH50", 0x520052}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        ASSERT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; }));
        KVMODEX mode{};
        ASSERT_EQ(kvGetModeDescriptorEx(h, 0, &mode), 0);
        ASSERT_EQ(kvStartAcquisition(h), 0);
        ASSERT_EQ(next_frame(h), 0);
        KVGETFRAMEEX frame{};
        ASSERT_EQ(kvRetrieveFrameEx(h, &frame), 0);
        EXPECT_EQ(frame.dwWidth, mode.dwCx);
        EXPECT_EQ(frame.dwHeight, mode.dwCy);
        ASSERT_EQ(kvWaitForField(h, kFieldWaitMs), 0);
        FLD* field = nullptr;
        if (kvAcquireField(h, &field) == 0) {
            EXPECT_EQ(kvUpdateBayerFrame(h, field), 0);
        }
        EXPECT_EQ(kvStopAcquisition(h), 0);
        EXPECT_EQ(kvUninitialize(h), 0);
    }
}

// The bus-speed test on the simulated camera's counter stream.
TEST_F(KfEndToEnd, BusSpeedMeasuresTheTestStream) {
    Acquiring a(0x13370059, 3, 0);
    void* h = a.h;
    const std::shared_ptr<tqsim::KfImageSource>& source = a.source;
    // A transfer holds 128 KiB of packets by default.
    const uint32_t packets = 131072u / a.sim->fpga_register(12);
    struct Case {
        const char* what;
        std::vector<bool> directions;
        int drops; // packets dropped in the 11th transfer
        bool errors;
    } cases[] = {
        {"clean", {}, 0, false},
        {"switching direction", {false, true}, 0, false},
        {"one packet dropped", {}, 1, false},
        {"three packets dropped in one transfer", {}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        source->set_test_directions(c.directions);
        // The stream runs on: packets are counted from the source's start.
        const uint64_t first = (source->test_transfers() + 10) * packets;
        for (int i = 0; i < c.drops; ++i)
            source->drop_test_packet(first + 7 + 20 * static_cast<uint64_t>(i));
        uint32_t speed = 0;
        int32_t errors = -1;
        ASSERT_EQ(kvTuneBusSpeed(h, &speed, &errors, 300), 0);
        EXPECT_GT(speed, 0u);
        if (c.errors)
            EXPECT_GT(errors, 4);
        else
            EXPECT_EQ(errors, 0);
    }
    // Acquiring: the bus is busy.
    ASSERT_EQ(kvStartAcquisition(h), 0);
    uint32_t speed = 0;
    int32_t errors = 0;
    EXPECT_EQ(kvTuneBusSpeed(h, &speed, &errors, 100), KV_ERR_BUSY);
    EXPECT_EQ(kvStopAcquisition(h), 0);
    // A camera that sends nothing while the stream settles.
    tqsim::fail_transfers(a.dev, 0x82, LIBUSB_TRANSFER_NO_DEVICE, 1000);
    EXPECT_EQ(kvTuneBusSpeed(h, &speed, &errors, 100), 38);
}

// A camera unplugged while the measurement lets its first transfers pass: 38.
TEST_F(KfEndToEnd, BusSpeedOfACameraUnpluggedWhileTheStreamSettles) {
    Acquiring a(0x13370059, 3, 0);
    // The camera sends three test transfers and then nothing, so the host cannot have let eight pass when the
    // unplug comes, however the threads are scheduled.
    a.source->limit_test_transfers(3);
    std::atomic<bool> unplugged{false};
    std::thread unplug([&] {
        for (long i = 0; i < 100000000 && a.source->test_transfers() < 3; ++i)
            std::this_thread::yield();
        tqsim::unplug(a.dev);
        unplugged = true;
    });
    uint32_t speed = 0;
    int32_t errors = 0;
    EXPECT_EQ(kvTuneBusSpeed(a.h, &speed, &errors, 100), 38);
    unplug.join();
    EXPECT_TRUE(unplugged.load());
}

// Measurements that measure nothing answer 38, not a speed of 0: the test stream stops once the eight transfers
// that the measurement lets pass have left the camera, or the camera is then unplugged (as the host takes them or
// after: 38 either way).
TEST_F(KfEndToEnd, BusSpeedThatMeasuredNothingIsNoSuccess) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "the stream stops");
        Acquiring a(0x13370059, 3, 0);
        const uint64_t settled = a.source->test_transfers() + 8;
        a.source->limit_test_transfers(settled);
        std::thread unplugger;
        if (unplug)
            unplugger = std::thread([&] {
                while (a.source->test_transfers() < settled)
                    std::this_thread::yield();
                tqsim::unplug(a.dev);
            });
        uint32_t speed = 0;
        int32_t errors = 0;
        EXPECT_EQ(kvTuneBusSpeed(a.h, &speed, &errors, 100), 38);
        if (unplugger.joinable()) unplugger.join();
    }
}

// A measurement left running when its handle closes ends with the handle: the thread runs on it.
TEST_F(KfEndToEnd, ClosingAHandleStopsTheBusSpeedThreadItStarted) {
    Acquiring a(0x13370059, 3, 0);
    void* second = KV_NO_DEVICE;
    ASSERT_EQ(kvInitialize(nullptr, 0x13370059, &second), 0);
    ASSERT_EQ(kvStartBusSpeed(second), 0);
    EXPECT_EQ(kvUninitialize(second), 0);
    // The other handle finds no measurement running and can start its own.
    EXPECT_EQ(kvStartBusSpeed(a.h), 0);
    EXPECT_EQ(kvStopBusSpeed(a.h), 0);
}

TEST_F(KfEndToEnd, VirtualKhCamerasComeUpWithoutAUsbRequest) {
    const struct {
        const char* name;
        uint32_t serial;
    } cameras[] = {{"KH04", 0x570057}, {"KH13", 0x540054}, {"KH50", 0x520052}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        void* h = KV_NO_DEVICE;
        ASSERT_EQ(kvInitialize(c.name, c.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        int32_t family = -1;
        ASSERT_EQ(kvGetModelFamily(h, &family), 0);
        EXPECT_EQ(family, 3);
        EXPECT_TRUE(eventually([&] { return kvIsSetModeComplete(h) == 1; })) << "mode 0 applied";
        SETMODE r{};
        r.wVersion = 1;
        r.wSize = sizeof r;
        r.dwMode = 99;
        ASSERT_EQ(kvGetModeEx(h, &r), 0);
        EXPECT_EQ(r.dwMode, 0u);
        KVMODE d{};
        EXPECT_EQ(kvGetModeDescriptor(h, 0, &d), 0);
        EXPECT_EQ(kvUninitialize(h), 0);
    }
    EXPECT_TRUE(tqsim::wire_log().empty());
}

} // namespace
