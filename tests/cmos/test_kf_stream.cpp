// The kf packet stream without a device: the header check (marks, index limit, invalid packets, the 64-bit
// position test), the bus-time conversion, the descrambling unpack of the simulated camera's packets at
// every depth and packet size (carried bytes, the scratch copy), and the walk of transfers into the ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cmos/kf.h"
#include "cmos/kf_stream.h"
#include "core/context.h"
#include "sim/parts/kf_image_source.h"

namespace {

using tqsim::KfImageSource;
using tqsim::KfStreamState;

constexpr uint8_t kSlot = 5;

struct CameraBlock {
    CameraBlock() : camera(static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)))) {
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
    }
    ~CameraBlock() { free(camera); }
    _CAMERA* operator->() const { return camera; }
    _CAMERA* camera;
};

// A camera whose slot kSlot holds a mode of `width` x `lines` and whose packets are `chunk` bytes.
void set_up(_CAMERA* camera, uint32_t width, uint32_t lines, int32_t chunk) {
    tXMODE& x = camera->XModeRing[kSlot];
    x = tXMODE{};
    x.mode.Htotal = static_cast<int32_t>(width);
    x.mode.Vtotal = static_cast<int32_t>(lines);
    x.mode.dwFields = 1;
    x.dwFieldLines = x.dwTotalLines = x.dwOutLines = lines;
    x.iSeq = 0;
    camera->iSetMode = 1;
    camera->Hfield = static_cast<int32_t>(width);
    camera->Vfield = static_cast<int32_t>(lines + 4);
    camera->iChunk = chunk;
    camera->iHeaderSize = 16;
    camera->iPayload = chunk - 16;
}

KfStreamState state_of(uint32_t width, uint32_t lines, int bits) {
    KfStreamState s;
    s.window.runs = true;
    s.window.width = width;
    s.window.height = lines;
    s.bits = bits;
    s.slot = kSlot;
    return s;
}

// One packet in a buffer of its own size, so that a write in front of it or past it is caught.
using PacketBuffer = std::unique_ptr<uint8_t[]>;

PacketBuffer next_packet(KfImageSource& source, size_t chunk) {
    PacketBuffer p(new uint8_t[chunk]);
    source.fill(p.get(), chunk);
    return p;
}

IH* header_of(const PacketBuffer& p) {
    return reinterpret_cast<IH*>(p.get());
}

TEST(KfStream, BusTimeAndFieldTimestamp) {
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x00};
    uint32_t stamp;
    std::memcpy(&stamp, bytes, 4);
    EXPECT_DOUBLE_EQ(uCYCLE_TIMES(stamp), 9.104625);
    EXPECT_DOUBLE_EQ(uCYCLE_TIMES(tqsim::kf_bus_stamp(9.104625)), 9.104625) << "the simulator's coding";

    CameraBlock camera;
    set_up(camera.camera, 32, 4, 1024);
    IH first{};
    first.dwBusTime = stamp;
    first.byFlags = 12;
    first.bySlot = kSlot;
    FLD* field = nullptr;
    ASSERT_EQ(kf_CheckFieldBuffer(camera.camera, field, &first), 0);
    // The host clock is far ahead of a camera that counts from its power-on.
    if (ugetSysTime() > 50000.0) {
        EXPECT_DOUBLE_EQ(field->timestamp, 32777.104625);
    }
    free(field);
}

TEST(KfStream, HeaderCheckTakesKnownMarksOnceAndRefusesInvalidPackets) {
    CameraBlock camera;
    set_up(camera.camera, 10000, 10000, 1024);
    struct Case {
        const char* what;
        uint16_t mark;
        uint32_t index;
        uint8_t bits;
        int32_t frame;
        uint8_t slot;
        bool taken;
    } cases[] = {
        {"normal", 0xDEDA, 0, 12, 1, kSlot, true},
        {"FIFO overflow", 0xBEDA, 3, 12, 1, kSlot, true},
        {"snapshot positive", 0xBEBE, 3, 12, 1, kSlot, true},
        {"snapshot negative", 0xBABA, 3, 12, 1, kSlot, true},
        {"unknown mark", 0x1234, 3, 12, 1, kSlot, false},
        {"mark cleared", 0, 3, 12, 1, kSlot, false},
        {"highest index", 0xDEDA, 100000, 12, 1, kSlot, true},
        {"index above the limit", 0xDEDA, 100001, 12, 1, kSlot, false},
        {"bits 0", 0xDEDA, 3, 0, 1, kSlot, false},
        {"negative frame", 0xDEDA, 3, 12, -1, kSlot, false},
        {"unused slot", 0xDEDA, 3, 12, 1, kSlot + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IH ih{c.index, 0, c.bits, c.slot, c.mark, c.frame};
        EXPECT_EQ(kf_IsNormalPH(nullptr, camera.camera, &ih), c.taken);
        if (c.taken) {
            EXPECT_EQ(ih.wStatus, 0) << "the mark is cleared";
            EXPECT_FALSE(kf_IsNormalPH(nullptr, camera.camera, &ih)) << "a packet looked at twice";
        }
    }
    // A field of 2^32 samples: its byte count does not fit 32 bits, the test still holds.
    camera->Hfield = camera->Vfield = 65536;
    IH far{5, 0, 12, kSlot, 0xDEDA, 1};
    EXPECT_TRUE(kf_IsNormalPH(nullptr, camera.camera, &far));
    // A packet whose first output byte lies past the largest field.
    camera->Hfield = camera->Vfield = 16;
    IH past{1, 0, 12, kSlot, 0xDEDA, 1};
    EXPECT_FALSE(kf_IsNormalPH(nullptr, camera.camera, &past));
}

// Every packet of a frame from the simulated camera through the header check and the unpack: the field holds
// the camera's image, whatever the depth and packet size, and a transfer's first packet that must take more
// carried bytes than its header has room for is unpacked from a copy (each packet is a buffer of its own).
TEST(KfStream, ScrambledPacketsUnpackToTheCameraImage) {
    struct Case {
        int bits;
        int32_t chunk;
        std::vector<int32_t> carried; // after the first packets
    } cases[] = {
        {12, 1024, {0, 0, 0}}, {12, 512, {16, 8, 0, 16}}, {14, 512, {20, 12, 4}},
        {14, 1024, {0}},       {10, 512, {16, 12, 8}},    {8, 512, {0, 0}},
    };
    constexpr uint32_t kWidth = 96, kLines = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.chunk << "-byte packets");
        CameraBlock camera;
        set_up(camera.camera, kWidth, kLines, c.chunk);
        KfImageSource source;
        source.set_state(state_of(kWidth, kLines, c.bits));
        FLD* field = nullptr;
        camera->iLastPacket = -16;
        std::vector<int32_t> carried;
        int done = 0;
        for (int k = 0; k < 1000 && !done; ++k) {
            PacketBuffer p = next_packet(source, static_cast<size_t>(c.chunk));
            p[8] |= 0x80; // every packet is a transfer's first
            ASSERT_TRUE(kf_IsNormalPH(nullptr, camera.camera, header_of(p)));
            if (k == 0) {
                ASSERT_EQ(kf_CheckFieldBuffer(camera.camera, field, header_of(p)), 0);
            }
            done = kf_U12_16(camera.camera, field, header_of(p));
            carried.push_back(camera->iCarried);
        }
        ASSERT_EQ(done, 1);
        carried.resize(c.carried.size());
        EXPECT_EQ(carried, c.carried);
        EXPECT_EQ(field->lostPackets, 0);
        const uint16_t mask = static_cast<uint16_t>((1u << c.bits) - 1);
        for (uint32_t r = 0; r < kLines; ++r)
            for (uint32_t col = 0; col < kWidth; ++col)
                ASSERT_EQ(field->data[r * kWidth + col], KfImageSource::pattern(0, r, col, 0, 0) & mask)
                    << "row " << r << " column " << col;
        free(field);
    }
}

TEST(KfStream, PacketOfAnotherFrameChangesNothing) {
    CameraBlock camera;
    set_up(camera.camera, 64, 8, 512);
    KfImageSource source;
    source.set_state(state_of(64, 8, 12));
    PacketBuffer first = next_packet(source, 512);
    FLD* field = nullptr;
    ASSERT_EQ(kf_CheckFieldBuffer(camera.camera, field, header_of(first)), 0);
    camera->iLastPacket = -16;
    ASSERT_EQ(kf_U12_16(camera.camera, field, header_of(first)), 0);
    PacketBuffer second = next_packet(source, 512);
    header_of(second)->iFrame = 7;
    std::vector<uint8_t> before(second.get(), second.get() + 512);
    EXPECT_EQ(kf_U12_16(camera.camera, field, header_of(second)), 0);
    EXPECT_EQ(camera->iLastPacket, 0);
    EXPECT_EQ(camera->iCarried, 16);
    EXPECT_EQ(std::vector<uint8_t>(second.get(), second.get() + 512), before) << "not even descrambled";
    free(field);
}

// The worker's walk over transfers into a ring of four, without a device.
class KfWalk : public testing::Test {
  protected:
    static constexpr uint32_t kWidth = 64, kLines = 32;
    static constexpr int32_t kChunk = 512;
    void SetUp() override {
        set_up(camera.camera, kWidth, kLines, kChunk);
        camera->iLastPacket = -16;
        local.field_ring_mutex = CreateMutex(nullptr, 0, nullptr);
        local.field_ready = CreateEvent(nullptr, 1, 0, nullptr);
        local.new_mode = CreateEvent(nullptr, 1, 0, nullptr);
        local.ring = static_cast<FLD**>(calloc(4, sizeof(FLD*)));
        local.ring_slots = 4;
        camera->dwRingSize = 4;
        source.set_state(state_of(kWidth, kLines, 12));
    }
    void TearDown() override {
        for (uint32_t i = 0; i < 4; ++i)
            free(local.ring[i]);
        free(local.ring);
        CloseHandle(local.field_ring_mutex);
        CloseHandle(local.field_ready);
        CloseHandle(local.new_mode);
    }
    // One transfer of `packets` packets from the source (or the ones given) through the walk.
    bool walk_transfer(std::vector<uint8_t> bytes, int32_t packets) {
        return kf_walk_transfer(nullptr, camera.camera, local, walk, bytes.data(), kChunk, packets, kf_U12_16);
    }
    std::vector<uint8_t> transfer(int32_t packets) {
        std::vector<uint8_t> t(static_cast<size_t>(packets) * kChunk);
        source.fill_transfer(t.data(), t.size(), kChunk);
        return t;
    }
    // Packets per frame of the test image at 12 bits.
    static int32_t frame_packets() { return static_cast<int32_t>((kWidth * kLines * 3 / 2 + 495) / 496); }
    CameraBlock camera;
    CameraLocal local{};
    KfPacketWalk walk;
    KfImageSource source;
};

TEST_F(KfWalk, StalledConsumerGetsSlotTwoRefilled) {
    const int32_t per = frame_packets();
    for (int frame = 0; frame < 6; ++frame)
        ASSERT_TRUE(walk_transfer(transfer(per), per)) << frame;
    // Fields 1 and 2 wait in slots 0 and 1; every later field lands in slot 2.
    EXPECT_EQ(camera->dwRingWrite, 2u);
    EXPECT_EQ(local.ring[0]->frameNumber, 1);
    EXPECT_EQ(local.ring[1]->frameNumber, 2);
    EXPECT_EQ(local.ring[2]->frameNumber, 6);
    EXPECT_EQ(WaitForSingleObject(local.field_ready, 0), WAIT_OBJECT_0);
}

// 14-bit packets of 496 payload bytes leave 20, 12, 4, 24, 16, 8, 0 bytes of a 28-byte group to the next
// packet. A transfer's first packet whose header has no room for them (the 20 after packet 0) takes them in
// front of a copy of its payload; inside a transfer they go in front of the payload, over the header and the
// previous packet's tail. Either way the field holds the image, and nothing in front of a transfer is written
// (each transfer is a buffer of its own size).
TEST_F(KfWalk, FourteenBitCarriesIntoTransfersOfOneOrManyPackets) {
    source.set_state(state_of(kWidth, kLines, 14));
    constexpr int32_t kPackets = (kWidth * kLines * 14 / 8 + 495) / 496;
    std::vector<int32_t> carried_at_start;
    for (int32_t p = 0; p < kPackets; ++p) {
        carried_at_start.push_back(camera->iCarried);
        ASSERT_TRUE(walk_transfer(transfer(1), 1)) << p;
    }
    EXPECT_EQ(carried_at_start, (std::vector<int32_t>{0, 20, 12, 4, 24, 16, 8, 0}));
    ASSERT_TRUE(walk_transfer(transfer(kPackets), kPackets));
    ASSERT_EQ(camera->dwRingWrite, 2u) << "both frames complete";
    for (uint32_t frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const FLD* f = local.ring[frame];
        EXPECT_EQ(f->lostPackets, 0);
        for (uint32_t r = 0; r < kLines; ++r)
            for (uint32_t col = 0; col < kWidth; ++col)
                ASSERT_EQ(f->data[r * kWidth + col], KfImageSource::pattern(frame, r, col, 0, 0))
                    << "row " << r << " column " << col;
    }
}

TEST_F(KfWalk, FrameSevenDuringSixIsNeitherOpenedNorUnpacked) {
    std::vector<uint8_t> t = transfer(3);
    // The third packet claims frame 7 with an index above the second's.
    IH h;
    std::memcpy(&h, t.data() + 2 * kChunk, sizeof h);
    h.iFrame = 7;
    std::memcpy(t.data() + 2 * kChunk, &h, sizeof h);
    ASSERT_TRUE(walk_transfer(t, 3));
    EXPECT_EQ(walk.frame, 1);
    EXPECT_EQ(local.ring[0]->packets, 2);
}

TEST_F(KfWalk, TriggeredFieldSkipsTheRestOfItsTransfer) {
    const int32_t per = frame_packets();
    for (uint32_t trigger : {0u, 3u, 1u, 4u}) {
        SCOPED_TRACE(trigger);
        camera->XModeRing[kSlot].dwTriggerMode = trigger;
        const uint32_t before = camera->dwRingWrite;
        ResetEvent(local.field_ready);
        camera->dwRingRead = (before + 1) % 4; // room for two fields
        // Two whole frames in one transfer: a triggered camera sends one, then padding.
        ASSERT_TRUE(walk_transfer(transfer(2 * per), 2 * per));
        const uint32_t handed = (camera->dwRingWrite + 4 - before) % 4;
        EXPECT_EQ(handed, trigger == 0 || trigger == 3 ? 2u : 1u);
    }
}

TEST_F(KfWalk, NewModeEventOncePerRequest) {
    const int32_t per = frame_packets();
    ASSERT_TRUE(walk_transfer(transfer(per), per));
    EXPECT_EQ(WaitForSingleObject(local.new_mode, 0), WAIT_OBJECT_0) << "the newest request's data arrived";
    ResetEvent(local.new_mode);
    ASSERT_TRUE(walk_transfer(transfer(per), per));
    EXPECT_EQ(WaitForSingleObject(local.new_mode, 0), WAIT_TIMEOUT) << "the same slot again";
}

} // namespace
