// The CCD cameras' address-space model: writes decoded into lines, fields, AFE registers, slots, step and
// pattern RAM; failed writes change nothing; bank writes past a RAM's end are dropped and counted.
#include <gtest/gtest.h>

#include <vector>

#include "sim/parts/ccd_address_space.h"

namespace {

using tqsim::CcdAddressSpace;
using tqsim::kCcdSpace;

// Checks how writes to an address space end up in the parts of a camera model, and what happens to
// writes that fail or run past a RAM. Each test fills its own space through put, which returns the
// model's result code with 0 for success, and then reads the state back through the accessors.
int put(CcdAddressSpace& s, uint32_t address, std::vector<uint8_t> bytes) {
    return s.write(kCcdSpace, address, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(CcdAddressSpace, WritesLandInTheDevicesTheyAddress) {
    CcdAddressSpace s;
    ASSERT_EQ(put(s, 0x830000, {0x83}), 0);                                           // line 3 high
    ASSERT_EQ(put(s, 0x830000, {0x53}), 0);                                           // field 2 <- 3
    // The bytes are little-endian, 0x012345: the low 12 bits name register 0x345 and the bits
    // above give the value 0x12.
    ASSERT_EQ(put(s, 0xFD001C, {0x45, 0x23, 0x01, 0, 0}), 0);                         // AFE register 0x345 <- 0x12
    // Slots lie 128 addresses apart, and 0x180 = 3 * 128.
    ASSERT_EQ(put(s, 0x860180, {1, 2, 3}), 0);                                        // slot 3, first bytes
    // A step holds 16 bytes but takes only 8 addresses: 0x28 = 5 * 8.
    ASSERT_EQ(put(s, 0xC80028, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}), 0); // step 5
    ASSERT_EQ(put(s, 0x830000, {0x87}), 0);                                           // line 7: pattern RAM
    ASSERT_EQ(put(s, 0xC80404, {0xAB, 0xCD, 0x0E, 0}), 0);                            // pattern word 2
    ASSERT_EQ(put(s, 0x830000, {0x07}), 0);

    EXPECT_TRUE(s.line(3));
    EXPECT_FALSE(s.line(7));
    EXPECT_FALSE(s.tg_loading);
    EXPECT_EQ(s.field(2), 3u);
    EXPECT_EQ(s.afe_register(0x345), 0x12u);
    EXPECT_FALSE(s.afe_register(0x346).has_value());
    EXPECT_EQ(s.slot(3)[2], 3);
    EXPECT_EQ(s.step(5), (std::array<uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(s.pattern_word(2), 0x0ECDABu);
    EXPECT_EQ(s.step(130), (std::array<uint32_t, 4>{})) << "pattern words are not steps";
    ASSERT_EQ(s.steps().size(), 1u);
    EXPECT_EQ(s.steps()[0].position, 5u);
    EXPECT_EQ(s.overrun_bytes(), 0);
}

TEST(CcdAddressSpace, FailedWritesChangeNothingAndCountByAddress) {
    CcdAddressSpace s;
    // Address, which write to it, and the code returned: only the second write fails, the third
    // succeeds again.
    s.fail_nth = {{0x830000, 2, 7}};
    EXPECT_EQ(put(s, 0x830000, {0x83}), 0);
    EXPECT_EQ(put(s, 0x830000, {0x03}), 7) << "the second write to the address";
    EXPECT_TRUE(s.line(3));
    EXPECT_EQ(put(s, 0x830000, {0x03}), 0);
    EXPECT_FALSE(s.line(3));
    // Three writes were made, but the refused one leaves no control byte.
    EXPECT_EQ(s.control_bytes(), (std::vector<uint8_t>{0x83, 0x03}));

    s.fail[0xC80000] = 2;
    EXPECT_EQ(put(s, 0xC80000, std::vector<uint8_t>(16, 0xFF)), 2);
    EXPECT_EQ(s.step(0), (std::array<uint32_t, 4>{}));
    uint8_t status[4];
    EXPECT_EQ(s.read(0xC80000, status, 4), 2) << "reads of a failing address fail too";
}

TEST(CcdAddressSpace, BankWritesPastTheRamEndAreDroppedAndCounted) {
    CcdAddressSpace s;
    // The first 16 bytes fill step 255, the last one; the other 16 are dropped.
    ASSERT_EQ(put(s, 0xC80000 + 255 * 8, std::vector<uint8_t>(32, 1)), 0); // steps 255 and "256"
    EXPECT_EQ(s.step(255)[0], 0x01010101u);
    EXPECT_EQ(s.overrun_bytes(), 16);
    // Slot 15 takes 128 of the 130 bytes, so the running count grows by 2 to 18.
    ASSERT_EQ(put(s, 0x860000 + 15 * 128, std::vector<uint8_t>(130, 2)), 0);
    EXPECT_EQ(s.overrun_bytes(), 18);
}

TEST(CcdAddressSpace, StatusReadCarriesTheHeldProgramNibble) {
    CcdAddressSpace s;
    // The block has two bytes and the read asks for three; the last comes back as 0.
    s.blocks[0xFF0024] = {0xA5, 0x77};
    uint8_t status[3];
    ASSERT_EQ(s.read(0xFF0024, status, 3), 0);
    EXPECT_EQ(status[0], 0xA5) << "-1: as the block gives it";
    EXPECT_EQ(status[2], 0);
    // The held value replaces the low nibble of the first byte only: 0xA5 becomes 0xA2.
    s.pending = 2;
    ASSERT_EQ(s.read(0xFF0024, status, 3), 0);
    EXPECT_EQ(status[0], 0xA2);
    EXPECT_EQ(status[1], 0x77);
}

} // namespace
