// The nb register writers through the fake camera: device address, bytes, and the transport's result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ccd/kb_fake_device.h"
#include "ccd2/nb.h"
#include "core/context.h"

namespace {

using kbfake::device;
using NbWriters = kbfake::KbCamera;

TEST_F(NbWriters, EachWriterSendsOneBlockToItsAddress) {
    // The values differ, so a wrong length or order shows up in the recorded bytes.
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* what;
        // The call is stored and made inside the loop, after the fake has been reset for its case.
        std::function<int()> call;
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"line 7 <- 1", [&] { return xBit_Write(h, 7, 1); }, 0x830000, {0x87}},
        {"line 3 <- 2 (bit 0 only)", [&] { return xBit_Write(h, 3, 2); }, 0x830000, {0x03}},
        {"field 2 <- 0x13", [&] { return xB4_Write(h, 2, 0x13); }, 0x830000, {0x53}},
        {"field 0 <- 10", [&] { return xB4_Write(h, 0, 10); }, 0x830000, {0x1A}},
        {"bank 6 block 3", [&] { return xFRAM_Write(h, 6, 3 << 7, 4, payload); }, 0x860180, {1, 2, 3, 4}},
        {"bank 8 step 5", [&] { return xFR18_Write(h, 8, 5 * 8, 8, payload); }, 0xC80028, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"pattern words", [&] { return xFR18_Write(h, 8, 0x400, 4, payload); }, 0xC80400, {1, 2, 3, 4}},
        {"microcontroller 0x40", [&] { return xM51_Write(h, 0x40, 2, payload); }, 0xFF0040, {1, 2}},
        {"external 0x10", [&] { return xX51_Write(h, 0x10, 1, payload); }, 0xFF8010, {1}},
        {"AFE packet", [&] { return xAFE_Write(h, payload); }, 0xFD001C, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kbfake::reset();
        kbfake::install(h);
        ASSERT_EQ(c.call(), 0);
        // Exactly one write, so a writer may neither split its block nor send anything extra.
        ASSERT_EQ(device().writes.size(), 1u);
        EXPECT_EQ(device().writes[0].space, kNbSpace);
        EXPECT_EQ(device().writes[0].address, c.address);
        EXPECT_EQ(device().writes[0].data, c.bytes);
    }
}

TEST_F(NbWriters, ReadTakesTheMicrocontrollerAddress) {
    // The writer adds the status offset 0x24 to the microcontroller's base 0xFF0000.
    device().blocks[0xFF0024] = {0x05, 0x77};
    uint8_t status[kNbStatusBytes] = {};
    ASSERT_EQ(xM51_Read(h, kNbStatusAddress, kNbStatusBytes, status), 0);
    EXPECT_EQ(status[0], 0x05);
    EXPECT_EQ(status[1], 0x77);
    EXPECT_EQ(device().reads_of(0xFF0024), 1);
}

TEST_F(NbWriters, TransportFailureComesBackAfterOneCall) {
    device().fail[0x830000] = 7;
    EXPECT_EQ(xBit_Write(h, 7, 1), 7);
    int attempts = 0;
    // Counts attempts in the log, where the failed write is recorded too. Any repetition is left
    // to the caller, who gets the transport's code unchanged.
    for (const auto& a : device().log)
        attempts += a.kind == 'w' && a.address == 0x830000;
    EXPECT_EQ(attempts, 1) << "no retry";
}

TEST_F(NbWriters, InstalledTableReachesTheWriters) {
    const RegisterWriterSlots* before = nb_writers(h);
    ASSERT_NE(before, nullptr);
    // This fixture does not run nb_InitFtbl, so the slots are seen before any installation. The
    // table itself exists already and only its entries are null.
    EXPECT_EQ(before->Bit_Write, nullptr) << "empty until the driver installs it";
    ASSERT_EQ(nb_InstallWriters(h), 0);
    const RegisterWriterSlots* w = nb_writers(h);
    EXPECT_EQ(w->AFE_Write, xAFE_Write);
    EXPECT_EQ(w->FR18_Write, xFR18_Write);
    ASSERT_EQ(w->B4_Write(h, 0, 0x1F), 0);
    // The call through the slot reaches the device: value 0x1F in field 0 keeps its low four bits,
    // and 0x10 + 0xF is 0x1F again.
    EXPECT_EQ(device().control_bytes().back(), 0x1F);
}

} // namespace
