// kf bring-up on the simulated camera: packet size, timing text, sensor enable, settings and mode 0 queued;
// what a failure leaves, and what a second bring-up does.
#include "ccd/kb.h"
#include "kf_fixture.h"
#include "support/capture_stderr.h"

namespace kftest {
namespace {

using KfBringUp = KfCamera;

// Brings up a simulated kf camera and compares the register writes it logged, and the fields left
// in the camera context, with what each case expects. A case opens a camera, swaps entries of its
// function tables where it wants to spy or inject a failure, calls bring_up with a model's timing
// text, and only then reads writes(). Anything in config.ini has to be written before that. A
// queued mode request shows as a non-null mode_list, which is how the cases tell whether bring-up
// got as far as requesting mode 0.
bool mode_queued(const CameraLocal* local) {
    return local->mode_list != nullptr;
}

TEST_F(KfBringUp, PacketSizeKeySetsChunkPayloadAndTransferSize) {
    // The 16 header bytes come out of each packet, so 512 leaves 496 and 1024 leaves 1008. PPTB
    // counts 1024-byte packets: 100 becomes 200 at 512 bytes, the same 100 KiB per transfer. The
    // defaults agree too, as 256 x 512 and 128 x 1024 are both 128 KiB.
    const struct {
        const char* ini;
        uint16_t fpga12;
        int32_t chunk, payload, pptb;
    } cases[] = {
        {nullptr, 512, 512, 496, 256},
        {"usb20pktsize=0\nPPTB=100\n", 512, 512, 496, 200},
        {"usb20pktsize=1\n", 1024, 1024, 1008, 128},
        {"usb20pktsize=1\nPPTB=100\n", 1024, 1024, 1008, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "absent");
        write_resource("config.ini", std::string("[BrimCode\\kv77api]\n") + (c.ini ? c.ini : ""));
        // Each case needs a newly opened camera, because bringing up one that is already
        // initialised writes no registers.
        open(kKf9pColour);
        ASSERT_EQ(bring_up(kTextKF9P), 0);
        const std::vector<Written> w = writes();
        EXPECT_EQ(values_of(w, 'A', 12), std::vector<uint16_t>{c.fpga12});
        EXPECT_EQ(values_of(w, 'A', 13), std::vector<uint16_t>{0});
        EXPECT_EQ(camera->iChunk, c.chunk);
        EXPECT_EQ(camera->iHeaderSize, 16);
        EXPECT_EQ(camera->iPayload, c.payload);
        EXPECT_EQ(camera->iPPTB, c.pptb);
        EXPECT_EQ(camera->iPPTBInUse, c.pptb);
        close_camera();
    }
}

TEST_F(KfBringUp, PacketsPerTransferOutsideItsRangeTakesTheDefault) {
    // 0 and 4 lie below the range, 4 just under its lower end, and 300 above it; 128 is the
    // default for 1024-byte packets.
    for (const char* value : {"0", "4", "300"}) {
        SCOPED_TRACE(value);
        write_resource("config.ini", std::string("[BrimCode\\kv77api]\nusb20pktsize=1\nPPTB=") + value + "\n");
        open(kKf9pColour);
        tqtest::CaptureStderr err;
        ASSERT_EQ(bring_up(kTextKF9P), 0);
        EXPECT_EQ(camera->iPPTB, 128);
        EXPECT_NE(err.text().find(std::string("PPTB ") + value + " outside 5..256"), std::string::npos) << err.text();
        close_camera();
    }
}

TEST_F(KfBringUp, FirstBringUpEnablesTheSensorAndQueuesModeZero) {
    open(kKf9pColour);
    camera->dwOutBits = 0;
    // A value other than -1 is planted so that the ring check below proves bring-up resets the
    // entries.
    camera->XModeRing[17].iSeq = 0; // a fresh context's ring entry
    ASSERT_EQ(bring_up(kTextKF9P), 0);
    const std::vector<Written> w = writes();
    // The sensor's enable: FPGA 15, the sensor control pulse, then the chip on.
    const std::vector<Written> enable = {{'A', 15, 40000}, {'A', 1, 5}, {'A', 1, 1}, {'S', 0x07, 0x1F82}};
    // The search matches one unbroken run, so it fails if the order changes or another write slips
    // in between.
    EXPECT_NE(std::search(w.begin(), w.end(), enable.begin(), enable.end()), w.end());
    EXPECT_TRUE(sim->sensor_window().runs);
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->iBusSpeed, 384);
    EXPECT_EQ(camera->dwOutBits, 12u);
    EXPECT_EQ(camera->bEdgeRepair, 1);
    EXPECT_EQ(camera->dwRingSize, 4u);
    EXPECT_EQ(camera->bDoBPC, 0);
    EXPECT_DOUBLE_EQ(camera->filter.red_gain, 1.38);
    EXPECT_DOUBLE_EQ(camera->filter.green_gain, 1.00);
    EXPECT_DOUBLE_EQ(camera->filter.blue_gain, 1.62);
    for (const tXMODE& slot : camera->XModeRing)
        ASSERT_EQ(slot.iSeq, -1) << "every ring entry starts unused";
    ASSERT_TRUE(mode_queued(local));
    EXPECT_EQ(local->mode_list->dwModeIndex, 0u);
    EXPECT_EQ(camera->lastSetMode, 1u);
    EXPECT_EQ(camera->ModeCnt, 7);
}

TEST_F(KfBringUp, SecondBringUpWritesNothingAndQueuesNothing) {
    open(kKf9pColour);
    ASSERT_EQ(bring_up(kTextKF9P), 0);
    // The first bring-up's mode request must be taken off the queue before the log is cleared;
    // otherwise its writes and its list entry would be counted against the second.
    load();
    tqsim::clear_wire_log();
    const int32_t requests = camera->iSetMode;
    camera->dwOutBits = 0;
    ASSERT_EQ(bring_up(kTextKF9P), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(mode_queued(local));
    EXPECT_EQ(camera->iSetMode, requests);
    EXPECT_EQ(camera->dwOutBits, 12u) << "depth 0 still means 12";
}

TEST_F(KfBringUp, LongRowReachesTheRowParserCutTo1023Characters) {
    open(kKf9pColour);
    // Static, because the lambda below becomes a plain function pointer and cannot capture; it is
    // cleared since it outlives a repeated run.
    static std::vector<size_t> lengths;
    lengths.clear();
    table->ParseLine = [](_CAMERA* c, char* row) {
        if (row) lengths.push_back(strlen(row));
        return kb_ParseLine(c, row);
    };
    // The first row is 1 + 1499 = 1500 characters. Its 477 characters past the cut must not arrive
    // as a row of their own, and the 14-character row after it must still set Hactive.
    std::string t = ";" + std::string(1499, 'x') + "\n-Hactive = 100\n";
    ASSERT_EQ(kf_ParseCCDparams(h, camera, t.data()), 0);
    EXPECT_EQ(lengths, (std::vector<size_t>{1023, 14}));
    EXPECT_EQ(camera->Hactive, 100);
}

TEST_F(KfBringUp, FailedChunkSizeReadLeavesTheCameraAsItWas) {
    open(kKf9pColour);
    h->ftbl.ReadQlet = [](_DEVICE*, uint32_t, uint32_t*) { return KV_ERR_READ; };
    EXPECT_EQ(bring_up(kTextKF9P), KV_ERR_READ);
    // FPGA 15 is the first write of the enable sequence, so its absence shows that the sequence
    // never began.
    EXPECT_TRUE(values_of(writes(), 'A', 15).empty()) << "the sensor is not enabled";
    EXPECT_FALSE(mode_queued(local));
    EXPECT_EQ(camera->bHardwareInitialised, 0);
}

TEST_F(KfBringUp, FailingSensorEnableIsTheResult) {
    open(kKf9pColour);
    kf_sensors(h)->EnableSensor = [](_DEVICE*, _CAMERA*) { return KV_ERR_WRITE; };
    EXPECT_EQ(bring_up(kTextKF9P), KV_ERR_WRITE);
    EXPECT_FALSE(mode_queued(local));
    EXPECT_EQ(camera->bHardwareInitialised, 0);
}

TEST_F(KfBringUp, KF9JEnableRunsTheSensorSetUp) {
    open(kKf9j, 7);
    ASSERT_EQ(bring_up(kTextMT9J003), 0);
    const std::vector<Written> w = writes();
    const std::vector<Written> enable = {{'A', 15, 10000},      {'A', 1, 7},           {'A', 1, 3},
                                         {'S', 0x301A, 0x11D9}, {'S', 0x301A, 0x11D8}, {'S', 0x3026, 0x23F0},
                                         {'S', 0x0300, 6}};
    EXPECT_NE(std::search(w.begin(), w.end(), enable.begin(), enable.end()), w.end());
    // Compared as a whole list, so a second write of this register would fail as well.
    EXPECT_EQ(values_of(w, 'S', 0x3EEC), std::vector<uint16_t>{0x1C2C});
    EXPECT_EQ(camera->ModeCnt, 3);
}

} // namespace
} // namespace kftest
