// The kd identity records over the simulated KD2C's EEPROM: factory information and the user id, directly and
// through the kv interface.
#include <cstring>
#include <string>

#include "cmos/families.h"
#include "cmos/kd.h"
#include "sal/sal_fixture.h"
#include "support/virtual_clock.h"

namespace saltest {
namespace {

// The 304-byte factory block starts here, so its value lies at EEPROM byte 28 (8 + 20) and its
// text at byte 32 (8 + 24).
constexpr size_t kFactoryAt = 8;

class KdIds : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
        ASSERT_EQ(kd_InitFtbl(h_, camera()), 0);
    }
    // A factory block with `text` at byte 24 (erased when null) and `value` at byte 20.
    void store_factory(const char* text, uint32_t value, size_t text_bytes = 0) {
        // The text field starts at 24 and holds up to 256 bytes, which leaves 24 bytes of 0xFF
        // behind a full one. A read that ran past the field would meet no zero byte there.
        Bytes block(304, 0xFF);
        memcpy(block.data() + 20, &value, 4);
        if (text) {
            // A zero text_bytes copies the string with its terminator; any other value copies
            // exactly that many bytes and no terminator.
            const size_t n = text_bytes ? text_bytes : strlen(text) + 1;
            memcpy(block.data() + 24, text, n);
        }
        sim_->write_eeprom(kFactoryAt, block);
    }
    struct Info {
        char t[4][300] = {};
        uint32_t value = 99;
    };
    int factory(Info& i) { return kvGetFactoryInfo(h_, i.t[0], i.t[1], i.t[2], i.t[3], &i.value); }
};

TEST_F(KdIds, FactoryInformation) {
    Info i;
    store_factory(nullptr, 5);
    EXPECT_EQ(factory(i), 0);
    for (auto& t : i.t)
        EXPECT_STREQ(t, "Not set");

    store_factory("Lens 12mm", 0x1234);
    EXPECT_EQ(factory(i), 0);
    EXPECT_STREQ(i.t[0], "Not set");
    EXPECT_STREQ(i.t[3], "Lens 12mm");
    EXPECT_EQ(i.value, 0x1234u);

    const std::string full(256, 'A'); // fills the stored text: no terminator on the EEPROM
    store_factory(full.c_str(), 1, 256);
    // The filler makes sure that the terminator after 255 characters comes from the call and not
    // from zeros already in the buffer.
    memset(i.t[3], 'z', sizeof i.t[3]);
    EXPECT_EQ(factory(i), 0);
    EXPECT_EQ(std::string(i.t[3]), full.substr(0, 255));

    sim_->fail_requests(kU3I2cRead);
    EXPECT_EQ(factory(i), KV_ERR_READ);
    EXPECT_STREQ(i.t[3], "Not set");
}

TEST_F(KdIds, FactoryInformationDetectsTheFlashOnceAndNeedsADetector) {
    Info i;
    store_factory("x", 1);
    // A size of zero makes the call detect the flash; the second call finds the size set and must
    // send no flash read.
    camera()->flashSize = 0;
    EXPECT_EQ(factory(i), 0);
    EXPECT_NE(camera()->flashSize, 0);
    sim_->clear_commands();
    EXPECT_EQ(factory(i), 0);
    EXPECT_TRUE(sim_->commands(kU3FlashRead).empty());

    camera()->flashSize = 0;
    // The EEPROM still holds "x" and 1, so the defaults below show that a missing detector stops
    // the call before stored data reaches the caller.
    h_->ftbl.DetectEEPROMsize = nullptr;
    EXPECT_EQ(factory(i), KV_ERR_NOT_SUPPORTED);
    for (auto& t : i.t)
        EXPECT_STREQ(t, "Not set");
    EXPECT_EQ(i.value, 0u);
}

TEST_F(KdIds, UserIdIsStoredBoundedAndReadBack) {
    const std::string id56(56, 'u');
    const uint64_t before = tqtest::virtual_now();
    ASSERT_EQ(kvSetDeviceUserID(h_, id56.c_str()), 0);
    // The record is 16 header bytes plus 56 of text: 72 × 10,000 µs = 720,000.
    EXPECT_EQ(tqtest::virtual_now() - before, 720'000u); // 10 ms per byte, on the injected clock
    // 57 characters are refused, and the record read next still holds the 56 from before.
    EXPECT_EQ(kvSetDeviceUserID(h_, (id56 + "v").c_str()), KV_ERR_INVALID_ARG);
    const Bytes record = sim_->eeprom_bytes(0x200, 72);
    EXPECT_EQ(record[0] | record[1] << 8, 2013);
    EXPECT_EQ(record[2] | record[3] << 8, 1);
    EXPECT_EQ(record[4] | record[5] | record[6] | record[7], 0);
    EXPECT_EQ(record[8], 72);
    // The text fills the record to its last byte, so no terminator is stored and the reader has to
    // add one.
    EXPECT_EQ(std::string(record.begin() + 16, record.end()), id56);

    char text[100];
    uint32_t length = sizeof text;
    ASSERT_EQ(kvGetDeviceUserID(h_, text, &length), 0);
    EXPECT_EQ(length, 56u);
    EXPECT_EQ(std::string(text), id56);
    memset(text, 'z', sizeof text);
    // The length goes in as the buffer's capacity and comes back as the string's length: 8 bytes
    // hold 7 characters and the terminator.
    length = 8;
    ASSERT_EQ(kvGetDeviceUserID(h_, text, &length), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_STREQ(text, "uuuuuuu");

    // Only the first two bytes change (0x07DE, low byte first), so this field alone gets the
    // otherwise intact record refused.
    sim_->write_eeprom(0x200, {0xDE, 0x07}); // 2014
    length = sizeof text;
    EXPECT_EQ(kvGetDeviceUserID(h_, text, &length), KV_ERR_PROFILE_WRITE);
}

} // namespace
} // namespace saltest
