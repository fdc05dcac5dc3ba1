// kf device services on the simulated camera: GPIO, LED, trigger and readiness with a busy camera, register
// reads, the USB reset, extension codes, temperature, the factory page and the EEPROM bad-pixel list reader.
#include <cstring>

#include "cmos/kf_context.h"
#include "cmos/kf_fixture.h"
#include "imaging/bpl_save.h"
#include "sim/parts/kf_eeprom_image.h"

namespace {

using kftest::KfCamera;
using kftest::kKf9j;
using kftest::kKf9pColour;
using kftest::Usb20Camera;
using kftest::Usb20CameraConfig;
using kftest::Written;
using tqsim::KfEepromImage;

// Each test opens a simulated camera, calls the kf functions directly with h and camera, and
// judges them by the return code, by what is left in the output arguments and by the simulator's
// registers and wire log. Output variables are preset to odd values such as 77 or 99, so that an
// untouched output can be told from a written one.
class KfServices : public KfCamera {
  protected:
    // Opens a simulated camera that has the large EEPROM. The wire log is cleared last, so that a
    // test sees its own requests and not those of the start-up.
    void open_large(uint32_t serial) {
        Usb20CameraConfig config = Usb20CameraConfig::ready(3);
        config.serial = serial;
        config.large_eeprom = true;
        dev = Usb20Camera::add(config, &sim);
        ASSERT_EQ(kvInitialize(nullptr, serial, &handle), 0);
        h = static_cast<_DEVICE*>(handle);
        camera = h->camera;
        ASSERT_EQ(kf_InitFtbl(h, camera), 0);
        tqsim::clear_wire_log();
    }
    // One request stalls and the next one succeeds again. The GPIO test depends on this: its mode
    // read fails while the level read that follows works.
    void fail_next_request() { tqsim::fail_transfers(dev, 0, LIBUSB_TRANSFER_STALL); }
    // The values written to one FPGA register, in the order sent, so a pulse shows up as {1, 0}.
    std::vector<uint16_t> fpga_writes(uint16_t reg) { return kftest::values_of(writes(), 'A', reg); }
};

TEST_F(KfServices, GpioFieldsAndLevels) {
    open(kKf9pColour);
    sim->set_fpga_register(6, 0x1234);
    EXPECT_EQ(kf_SetGPIO(h, camera, 3, static_cast<GPIO>(5)), 0);
    EXPECT_EQ(sim->fpga_register(6), 0x1534);
    // Lines run from 1 to 4; these are the neighbours just outside.
    for (uint32_t line : {0u, 5u})
        EXPECT_EQ(kf_SetGPIO(h, camera, line, static_cast<GPIO>(1)), KV_ERR_INVALID_ARG);
    // Mode 9 would fit the four-bit field, so the refusal comes from a check of the mode and not
    // from the field's width.
    EXPECT_EQ(kf_SetGPIO(h, camera, 1, static_cast<GPIO>(9)), KV_ERR_INVALID_ARG);

    sim->set_fpga_register(6, 0x0043);
    sim->set_fpga_register(16, 0x2);
    uint32_t mode = 0, level = 0;
    EXPECT_EQ(kf_GetGPIO(h, camera, 2, &mode, &level), 0);
    EXPECT_EQ(mode, 0x40000u);
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(kf_GetGPIO(h, camera, 1, &mode, &level), 0);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(level, 0u);
    // The stall hits the mode read. The level was 0 after the previous call, so the 1 below can
    // only come from a new read.
    fail_next_request();
    mode = 77;
    EXPECT_EQ(kf_GetGPIO(h, camera, 2, &mode, &level), KV_ERR_BPL_WRITE);
    EXPECT_EQ(mode, 77u);
    EXPECT_EQ(level, 1u) << "the level is still read";

    EXPECT_EQ(kf_SetLED(h, camera, 2, static_cast<LED>(7)), 0);
    EXPECT_EQ(sim->fpga_register(5), 2);
}

TEST_F(KfServices, TriggerWaitsForABusyCamera) {
    open(kKf9pColour);
    struct Case {
        const char* what;
        int busy_reads;
        bool fail_read;
        int result;
        bool pulse;
    } cases[] = {
        {"ready", 0, false, 0, true},
        {"ready at the 20th read", 19, false, 0, true},
        {"always busy", 25, false, KV_ERR_SENSOR_LAYER, false},
        {"status not read", 0, true, KV_ERR_READ, false},
    };
    // 19 busy answers followed by a ready one still succeed, so at least 20 status reads are made;
    // 25 busy answers exhaust the wait. When the wait or the status read fails, register 2 must
    // not be touched, because a write there would start the trigger pulse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->hold_busy(c.busy_reads);
        tqsim::clear_wire_log();
        if (c.fail_read) fail_next_request();
        EXPECT_EQ(kf_PingTrigger(h, camera), c.result);
        EXPECT_EQ(fpga_writes(2), c.pulse ? (std::vector<uint16_t>{1, 0}) : std::vector<uint16_t>{});
        // Drops busy answers the call did not use up, which would otherwise leak into the next
        // case.
        sim->hold_busy(0);
    }
    // A single busy answer is used up by the first call, so kf_IsReady reads the status once and
    // does not wait as the trigger does.
    sim->hold_busy(1);
    EXPECT_EQ(kf_IsReady(h, camera), 0);
    EXPECT_EQ(kf_IsReady(h, camera), 1);
    fail_next_request();
    EXPECT_EQ(kf_IsReady(h, camera), 0) << "a camera that does not answer is not ready";
}

TEST_F(KfServices, SensorRegisterReadsAndReset) {
    open(kKf9pColour);
    sim->set_i2c_register(0x48, 0x1E, 0x4006);
    uint32_t v = 0;
    // Only the low byte selects the register: 0x11E reads 0x1E.
    EXPECT_EQ(kf_ReadReg(h, camera, 0x11E, &v), 0);
    EXPECT_EQ(v, 0x4006u);
    fail_next_request();
    v = 5;
    EXPECT_EQ(kf_ReadReg(h, camera, 0x1E, &v), KV_ERR_READ);
    EXPECT_EQ(v, 5u) << "nothing stale";

    sim->set_fpga_register(6, 0x0043);
    EXPECT_EQ(kf_ResetCamera(h, camera), 0);
    EXPECT_EQ(tqsim::wire_log(tqsim::Wire::Reset, dev).size(), 1u);
    EXPECT_EQ(sim->fpga_register(6), 0x0043) << "the FPGA keeps its registers";
    // v still holds 5 from the failed read, so 0x4006 below proves a fresh one.
    EXPECT_EQ(kf_ReadReg(h, camera, 0x1E, &v), 0) << "the camera still answers";
    EXPECT_EQ(v, 0x4006u);
}

TEST_F(KfServices, ReadRegOnAKf9jFails) {
    open(kKf9j);
    uint32_t v = 9;
    EXPECT_EQ(kf_ReadReg(h, camera, 0x1E, &v), KV_ERR_READ);
    EXPECT_EQ(v, 9u);
    tqsim::clear_violations();
}

TEST_F(KfServices, ExtensionCodes) {
    open(kKf9pColour);
    camera->dwOutBits = 12;
    // An unsupported depth is not an error: the call returns 0 and the old 12 stays in force.
    EXPECT_EQ(kf_SetExtention(h, camera, 1005, 16), 0);
    uint32_t v = 0;
    EXPECT_EQ(kf_GetExtention(h, camera, 1005, &v), 0);
    EXPECT_EQ(v, 12u) << "16 is ignored";
    EXPECT_EQ(kf_SetExtention(h, camera, 1005, 10), 0);
    EXPECT_EQ(kf_GetExtention(h, camera, 1005, &v), 0);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(kf_SetExtention(h, camera, 1013, 1), 0);
    EXPECT_EQ(kf_SetExtention(h, camera, 1014, 1), 0);
    EXPECT_EQ(kf_context(camera).bFlip1013, 1u);
    EXPECT_EQ(kf_context(camera).bFlip1014, 1u);
    // These codes can be read without an error but give no value, so v keeps 77, and setting them
    // is refused.
    v = 77;
    for (uint32_t code : {1000u, 1001u, 1002u, 1006u, 1007u}) {
        EXPECT_EQ(kf_GetExtention(h, camera, code, &v), 0) << code;
        EXPECT_EQ(kf_SetExtention(h, camera, code, 1), KV_ERR_INVALID_ARG) << code;
    }
    EXPECT_EQ(v, 77u);
    for (uint32_t code : {1096u, 999u})
        EXPECT_EQ(kf_GetExtention(h, camera, code, &v), KV_ERR_INVALID_ARG) << code;
    // Codes 1096 and 1097 return the origins with the sign reversed, and only through the double
    // getter; 1005 in turn is known only to the integer one.
    camera->Horigin = 24;
    camera->Vorigin = 6;
    double d = 0;
    EXPECT_EQ(kf_GetExtentionDouble(h, camera, 1096, &d), 0);
    EXPECT_EQ(d, -24.0);
    EXPECT_EQ(kf_GetExtentionDouble(h, camera, 1097, &d), 0);
    EXPECT_EQ(d, -6.0);
    EXPECT_EQ(kf_GetExtentionDouble(h, camera, 1005, &d), KV_ERR_INVALID_ARG);
}

TEST_F(KfServices, TemperatureByte) {
    open(kKf9pColour);
    struct Case {
        uint8_t byte;
        bool fail;
        int result;
        float celsius;
    } cases[] = {{37, false, 0, 37.0f}, {0xFB, false, 0, -5.0f}, {0, false, 0, 0.0f}, {37, true, KV_ERR_READ, 0.0f}};
    // The byte is signed: 0xFB is 251 - 256 = -5. A failed read sets both outputs to 0 instead of
    // leaving the 99.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        sim->set_i2c_register(Usb20Camera::kTemperatureChip, 0, c.byte);
        if (c.fail) sim->fail_temperature_reads(1);
        float housing = 99, chip = 99;
        EXPECT_EQ(kf_GetTemperatureEx(h, &housing, &chip), c.result);
        EXPECT_EQ(housing, c.celsius);
        EXPECT_EQ(chip, c.celsius);
    }
    float housing = 0, chip = 0;
    EXPECT_EQ(kf_GetTemperatureEx(h, &housing, &chip), 0) << "the chip answers again";
    EXPECT_EQ(housing, 37.0f);
}

// The information page at EEPROM address 0 on both EEPROM kinds; an erased page and a failed read.
TEST_F(KfServices, FactoryPage) {
    for (bool large : {false, true}) {
        SCOPED_TRACE(large);
        if (large)
            open_large(kKf9pColour);
        else
            open(kKf9pColour);
        const char* model = "TQ-89 Color";
        tqsim::KfInfoPage page;
        page.word = 0x12345678;
        page.model = model;
        // With all 32 characters used there is no room for a terminator in the field, so the
        // reader has to end the string itself.
        page.text3 = std::string(32, 'B'); // a text that fills its field
        page.text4 = "made here";
        sim->write_eeprom(0, KfEepromImage(large).info(page).bytes());
        char t1[256] = "Empty", t2[256] = "", t3[256] = "", t4[256] = "";
        uint32_t word = 0;
        EXPECT_EQ(kf_GetFactoryInfo(h, t1, t2, t3, t4, &word), 0);
        EXPECT_STREQ(t1, "Empty");
        EXPECT_STREQ(t2, model);
        EXPECT_EQ(std::string(t3), std::string(32, 'B'));
        EXPECT_STREQ(t4, "made here");
        EXPECT_EQ(word, 0x12345678u);

        // An image without an info page reads as all ones, hence the word 0xFFFFFFFF and the
        // fallback texts.
        sim->write_eeprom(0, KfEepromImage(large).bytes());
        EXPECT_EQ(kf_GetFactoryInfo(h, t1, t2, t3, t4, &word), 0);
        EXPECT_STREQ(t1, "Empty");
        EXPECT_STREQ(t2, "Not set");
        EXPECT_STREQ(t3, "Not set");
        EXPECT_STREQ(t4, "Not set");
        EXPECT_EQ(word, 0xFFFFFFFFu);

        // A failure overwrites t1 too, which still held "Empty" after both good reads.
        fail_next_request();
        EXPECT_NE(kf_GetFactoryInfo(h, t1, t2, t3, t4, &word), 0);
        for (const char* t : {t1, t2, t3, t4})
            EXPECT_STREQ(t, "Not set");
        close_camera();
    }
}

TEST_F(KfServices, EepromListReader) {
    open(kKf9pColour);
    // 4095 and 2047 are the largest values of 12 and 11 bits. A record takes 23 bits, so three
    // take 69, and floor(69 / 8) + 1 gives the 9 bytes counted below.
    const std::vector<uint8_t> image = KfEepromImage(false).list({{2645, 1400}, {0, 0}, {4095, 2047}}).bytes();
    sim->write_eeprom(0, image);
    // The reader is not told the buffer size, so the caller must bring enough room for the whole
    // list.
    std::vector<char> text(512 * 1024, 0);
    tqsim::clear_wire_log();
    ASSERT_EQ(kf_ParseBadPixelsListNFFS(h, camera, text.data()), 0);
    const std::string t(text.data());
    EXPECT_NE(t.find("CMOS Image Sensor\nSerial Number 13370059\nPOINTS total : 3\nHighDPIX Point at 2645, 1400\n"
                     "HighDPIX Point at 0, 0\nHighDPIX Point at 4095, 2047\n"),
              std::string::npos)
        << t;
    // Reads split at the small EEPROM's 256-byte pages: nothing crosses into the next device.
    size_t bytes = 0;
    for (const tqsim::WireEntry& e : usb20test::vendor_requests(dev))
        if (kftest::SetupOf(e).request == kVrI2cRead && kftest::SetupOf(e).value == 0x51) bytes += e.length;
    EXPECT_EQ(bytes, 2u + 9u) << "the count, then floor(69 / 8) + 1 bytes";

    const uint32_t capacity = static_cast<uint32_t>(KfEepromImage(false).capacity());
    EXPECT_EQ(kf_list_capacity(2048), capacity);
    // An empty list, an erased count (0xFFFF) and counts beyond the capacity are all syntax
    // errors, and no text is left behind.
    for (uint32_t count : {0u, 16384u, 0xFFFFu, capacity + 1}) {
        SCOPED_TRACE(count);
        sim->write_eeprom(0, KfEepromImage(false).list_count(static_cast<uint16_t>(count)).bytes());
        std::fill(text.begin(), text.end(), 0);
        EXPECT_EQ(kf_ParseBadPixelsListNFFS(h, camera, text.data()), KV_ERR_SYNTAX);
        EXPECT_EQ(text[0], 0);
    }
    // The good list is put back so that the error below comes from the stalled request and not
    // from the count.
    sim->write_eeprom(0, image);
    fail_next_request();
    EXPECT_EQ(kf_ParseBadPixelsListNFFS(h, camera, text.data()), KV_ERR_READ);
    EXPECT_EQ(kf_ParseBadPixelsListNFFS(h, camera, nullptr), KV_ERR_NO_MEMORY);
}

// The list text: its header rows, then a row per kind of each record, so flags 0xE0 give three rows.
TEST_F(KfServices, ListWriterWritesARowPerKind) {
    open(kKf9pColour);
    // Allocated with calloc because ownership passes to the camera's context.
    auto* records = static_cast<BADPIXEL*>(calloc(3, sizeof(BADPIXEL)));
    records[0] = {BP_DARK | BP_HIGH_DARK_CURRENT | BP_BRIGHT, 7, 9, 0, {}, {}};
    records[1] = {BP_BRIGHT, 1, 2, 0, {}, {}};
    records[2] = {BP_END, 0, 0, 0, {}, {}};
    camera_local(h)->bad_pixels = records; // freed with the context
    camera_local(h)->bad_pixel_count = 3;
    // The record count includes the BP_END record; the points total does not. The text prints the
    // total, 2, although four rows follow, because the first point has three kinds.
    camera->badPixels.record_count = 3;
    camera->badPixels.points_total = 2;
    std::vector<char> text(4096, 0);
    char sensor[] = "MT9P031";
    ASSERT_EQ(kf_CreateBadPixelsList(camera, text.data(), sensor, kKf9pColour), 0);
    const std::string t(text.data());
    // The creation time after this prefix varies, so the text is compared up to it and again from
    // the serial number on.
    EXPECT_EQ(t.rfind("#Pixel correction list\n#Camera chip MT9P031\n#List created ", 0), 0u) << t;
    const size_t serial = t.find("Serial Number 13370059\n");
    ASSERT_NE(serial, std::string::npos) << t;
    EXPECT_EQ(t.substr(serial), "Serial Number 13370059\n#Not Active area\nPOINTS total : 2\nDark Point at 7, 9\n"
                                "HighDPIX Point at 7, 9\nBright Point at 7, 9\nBright Point at 1, 2\n");
}

} // namespace
