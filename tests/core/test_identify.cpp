// Identification, model names and colour/cooled decisions, the virtual transport, and kv77.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/context.h"
#include "core/identify.h"
#include "tqcam/kv.h"
#include "tqcam/kv77.h"
#include "transport/virtual.h"

namespace {

// The tests pack a model number into the low 16 bits of a serial number and a variant from bit 16
// up, then check that the name, colour and cooling lookups agree on that key. The lookups read one
// shared catalogue, which a test may swap for its own and must put back. The fixture opens a
// virtual camera for the tests that need a handle; these check the answers and whether outputs
// stay untouched after a refusal. The transport test opens its cameras itself, because the order
// of opening and closing is what it checks.
uint32_t serial_of(uint32_t model, uint32_t variant) {
    return model | variant << 16;
}

// Each test gets a freshly opened camera with serial 0x800080, which is model 128. TearDown
// expects the close to answer 0, so a test that changes the device must restore it before it ends.
class OpenB274 : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kvInitialize("B274", 0x800080, &h_), 0); }
    void TearDown() override { EXPECT_EQ(kvUninitialize(h_), 0); }
    _DEVICE* dev() const { return static_cast<_DEVICE*>(h_); }
    void* h_ = nullptr;
};

TEST(ModelTable, NamesColoursAndCooling) {
    char a[64], b[64];
    // The stated length decides, not the real buffer or the length of the name: 31 is refused
    // although the array has 64 bytes, and 32 is accepted below.
    EXPECT_EQ(kvGetDeviceNameBySerialNumber(serial_of(82, 0), a, 31), 11) << "31 bytes are too few";
    EXPECT_EQ(kvGetDeviceNameBySerialNumber(serial_of(82, 0), nullptr, 64), 11);
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial_of(82, 0), a, 32), 0);
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial_of(82, 5), b, 64), 0);
    EXPECT_STRNE(a, b);
    // An unknown key is not an error: the call answers 0 and writes a fixed text, so a caller has
    // to compare the name to notice it.
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial_of(88, 2), a, 64), 0);
    EXPECT_STREQ(a, "UNKNOWN DEVICE");
    ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial_of(47, 0), a, 64), 0);
    EXPECT_STREQ(a, "UNKNOWN DEVICE");

    struct Case {
        uint32_t model, variant;
        bool colour, cooled;
    };
    // Neither trait follows from the model alone: 54 is colour as variant 3 but not as 4, 112 is
    // cooled as variant 2 but not as 0, and 96 changes both between 3 and 4.
    const Case cases[] = {
        {54, 3, true, false},   {54, 4, false, false}, {255, 0, false, true}, {255, 9, false, true},
        {55, 9, true, true},    {55, 8, false, true},  {96, 3, true, true},   {96, 4, false, false},
        {112, 0, false, false}, {112, 2, false, true}, {133, 1, true, true},  {128, 0, true, false},
        {47, 0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serial_is_color(serial_of(c.model, c.variant)), c.colour) << c.model << "/" << c.variant;
        EXPECT_EQ(serial_is_cooled(serial_of(c.model, c.variant)), c.cooled) << c.model << "/" << c.variant;
    }
    // Every model of the colour/cooling table has a name.
    for (uint32_t m : {49u,  51u,  54u,  55u,  65u,  81u,  84u,  87u,  89u,  96u,  97u,  99u,  100u, 101u, 102u, 103u,
                       105u, 112u, 114u, 115u, 116u, 117u, 118u, 128u, 129u, 130u, 131u, 132u, 133u, 134u, 135u}) {
        EXPECT_STRNE(model_name_of(serial_of(m, 3)), "UNKNOWN DEVICE") << m;
        EXPECT_LE(strlen(model_name_of(serial_of(m, 3))), 15u) << m;
    }
}

// Every name row answers its serial numbers: an exact variant row its variant, a row for every other variant each
// variant without a row of its own; a row without a name answers "UNKNOWN DEVICE". Each row's traits are the
// serial's colour and cooling, and every name fits the 32 bytes a caller must give.
TEST(ModelTable, EveryNameRowAnswersItsSerials) {
    const std::span<const ModelName> rows = camera_catalogue().names;
    ASSERT_FALSE(rows.empty());
    for (const ModelName& row : rows) {
        std::vector<uint32_t> variants;
        // Collects the variants this row has to answer. With rows "any" and 2 for one model, the
        // "any" row gets 0, 1 and 3 to 15. The list stays empty when exact rows cover all 16
        // variants or the row's own variant is above 15, and the check after the loop reports
        // that.
        for (uint32_t v = 0; v < 16; ++v) {
            bool own_row = false;
            for (const ModelName& other : rows)
                own_row |= other.model == row.model && other.variant == static_cast<int>(v);
            if (row.variant == static_cast<int>(v) || (row.variant == kAnyVariant && !own_row)) variants.push_back(v);
        }
        EXPECT_FALSE(variants.empty()) << row.model << "/" << row.variant << " answers no serial";
        for (uint32_t v : variants) {
            // Variant 5 of model 80 becomes 0x12350050: the variant takes bits 16 to 19, and the
            // lookup must ignore the 0x123 above them.
            const uint32_t serial = 0x12300000 | serial_of(row.model, v); // bits outside the key do not count
            SCOPED_TRACE(testing::Message() << row.model << "/" << v);
            char name[32];
            ASSERT_EQ(kvGetDeviceNameBySerialNumber(serial, name, sizeof name), 0);
            EXPECT_STREQ(name, row.name ? row.name : "UNKNOWN DEVICE");
            EXPECT_LE(strlen(name), 15u);
            // The traits count even for a row without a name, so a camera can be "UNKNOWN DEVICE"
            // and still be colour or cooled.
            EXPECT_EQ(serial_is_color(serial), (row.traits & kColourCamera) != 0);
            EXPECT_EQ(serial_is_cooled(serial), (row.traits & kCooledCamera) != 0);
        }
    }
}

// The lookup's rules on a catalogue of its own: one name for every variant, a name for variant 0 and one for the
// rest, names per listed variant (the others unknown), a key with traits but no name, a number without rows.
TEST(ModelTable, AnExactVariantRowComesBeforeTheRowForEveryOtherVariant) {
    const ModelName names[] = {
        {200, kAnyVariant, "every", kColourCamera},
        {201, 0, "zero", 0},
        {201, kAnyVariant, "rest", 0},
        {202, 1, "one", kCooledCamera},
        {202, 3, "three", 0},
        {203, 5, nullptr, kColourCamera},
        {204, kAnyVariant, "any", 0},
        {204, 2, nullptr, kCooledCamera},
    };
    // Starts from the built-in catalogue so that the other tables stay valid, and replaces the
    // names alone. Both the array and the catalogue are locals that the lookups reach by pointer,
    // so the reset at the end must run before they go out of scope.
    CameraCatalogue catalogue = own_camera_catalogue();
    catalogue.names = names;
    set_camera_catalogue(&catalogue);
    struct Case {
        uint32_t model, variant;
        const char* name;
        bool colour, cooled;
    };
    // 201/0 takes its exact row and 201/1 falls to "rest". 204/2 shows that an exact row without a
    // name still wins: the answer is unknown and cooled, not "any". 202/2 has no row at all, so it
    // has neither name nor traits.
    const Case cases[] = {
        {200, 0, "every", true, false},          {200, 15, "every", true, false},
        {201, 0, "zero", false, false},          {201, 1, "rest", false, false},
        {201, 9, "rest", false, false},          {202, 1, "one", false, true},
        {202, 3, "three", false, false},         {202, 2, "UNKNOWN DEVICE", false, false},
        {203, 5, "UNKNOWN DEVICE", true, false}, {203, 4, "UNKNOWN DEVICE", false, false},
        {204, 2, "UNKNOWN DEVICE", false, true}, {204, 3, "any", false, false},
        {48, 0, "UNKNOWN DEVICE", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << "/" << c.variant);
        EXPECT_STREQ(model_name_of(serial_of(c.model, c.variant)), c.name);
        EXPECT_EQ(serial_is_color(serial_of(c.model, c.variant)), c.colour);
        EXPECT_EQ(serial_is_cooled(serial_of(c.model, c.variant)), c.cooled);
    }
    set_camera_catalogue(nullptr);
}

// The cameras the GenTL producer lists on "USB3" and "UVC" have names of their own, which pick their description
// sections: the kd cameras (80 monochrome, 81 colour) per variant 0 to 9, and the kf monochrome cameras.
TEST(ModelTable, KdAndKfCamerasAreNamedPerVariant) {
    struct Case {
        uint32_t serial;
        const char* name;
    };
    // These are whole serial numbers with higher bits set: 0x13380058 is model 0x58 (88), variant
    // 8, and 0x13370059 is model 89, variant 7.
    const Case cases[] = {
        {0x13320150, "TQ-KDEV Mono"}, // the simulated KDEV: model 0x50, variant 2
        {0x00000050, "TQ-KDNO Mono"},  {0x00090050, "TQ-KD3C Mono"},   {0x00040051, "TQ-KD2C Color"},
        {0x00090051, "TQ-KD3C Color"}, {0x13380058, "TQ-KF9P Mono"},   {0x13390058, "TQ-KF9J Mono"},
        {0x13370059, "TQ-89 Color"},   {0x0002004F, "TQ-79 NIR Mono"}, {0x00070058, "UNKNOWN DEVICE"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(model_name_of(c.serial), c.name) << std::hex << c.serial;
    // The set drops duplicates, so two models times ten variants give 20 entries only if no two
    // cameras share a name.
    std::set<std::string> kd;
    for (uint32_t v = 0; v <= 9; ++v) {
        kd.insert(model_name_of(serial_of(80, v)));
        kd.insert(model_name_of(serial_of(81, v)));
    }
    EXPECT_EQ(kd.size(), 20u);
    EXPECT_EQ(kd.count("UNKNOWN DEVICE"), 0u);
}

TEST_F(OpenB274, IdentificationCalls) {
    // 55 is a marker that is set again before index 7, where the call answers 0 without writing.
    // The return code alone does not tell a caller that a version was delivered.
    uint32_t v = 55;
    EXPECT_EQ(kvGetVersion(h_, 0, &v), 0);
    EXPECT_EQ(v, 0x04010010u);
    v = 55;
    EXPECT_EQ(kvGetVersion(h_, 7, &v), 0);
    EXPECT_EQ(v, 55u) << "output untouched";
    EXPECT_EQ(kvGetVersion(h_, 2, &v), 12) << "family 0 has no firmware version of this kind";
    EXPECT_EQ(kvGetVersion(h_, 4, &v), 12) << "family 0 asks its table, which is empty";
    EXPECT_EQ(kvGetVersion(h_, 0, nullptr), 11);
    EXPECT_EQ(kvGetVersion(KV_NO_DEVICE, 0, &v), 20);

    int32_t family = -1;
    EXPECT_EQ(kvGetModelFamily(h_, &family), 0);
    EXPECT_EQ(family, 0);
    char name[64];
    EXPECT_EQ(kvGetDeviceName(h_, name, sizeof name), 0);
    EXPECT_STREQ(name, model_name_of(0x800080));

    // Length 0 succeeds without touching the buffer, and 8 is an exact fit for seven letters and
    // the terminator. 1025 is far more than the array holds, so the call has to refuse it before
    // it writes.
    char path[16] = "untouched";
    EXPECT_EQ(kvGetDeviceInstancePath(h_, path, 0), 0);
    EXPECT_STREQ(path, "untouched");
    EXPECT_EQ(kvGetDeviceInstancePath(h_, path, 8), 0);
    EXPECT_STREQ(path, "Virtual");
    EXPECT_EQ(kvGetDeviceInstancePath(h_, path, 1025), 11);

    char id[32];
    uint32_t len = sizeof id;
    EXPECT_EQ(kvReadReg(h_, 0, &v), 12);
    EXPECT_EQ(kvReadReg(KV_NO_DEVICE, 0, &v), 20);
    EXPECT_EQ(kvGetDeviceUserID(h_, id, &len), 12);
    // The null pointer is tested before the missing support, hence 11 here and 12 for a real
    // string.
    EXPECT_EQ(kvSetDeviceUserID(h_, nullptr), 11);
    EXPECT_EQ(kvSetDeviceUserID(h_, "x"), 12);
    EXPECT_EQ(kvGetModelName(h_, nullptr), 11);
    // A missing handle answers 1 here but 20 in the version and register calls above; the code
    // depends on the call.
    EXPECT_EQ(kvGetModelName(KV_NO_DEVICE, &v), 1);

    EXPECT_EQ(kvIsDeviceExist(h_), 0);
    // -1 is the value a failed open returns, so the device counts as gone. The real transport must
    // be back before TearDown closes the handle.
    void* transport = dev()->transport;
    dev()->transport = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    EXPECT_EQ(kvIsDeviceExist(h_), 1);
    dev()->transport = transport;
}

TEST_F(OpenB274, Kv77RegisterAccessAndStubs) {
    uint32_t a = 0, b = 0;
    // Register 0x4858 holds the serial number, so the raw read and the kv call must give the same
    // value.
    EXPECT_EQ(kv77ReadQlet(h_, 0x4858, &a), 0);
    EXPECT_EQ(kvGetSerialNumber(h_, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(kv77ReadQlet(KV_NO_DEVICE, 0x4858, &a), 1);
    EXPECT_EQ(kv77WriteQlet(h_, 1, 2), 0);
    char buffer[8];
    EXPECT_EQ(kv77ReadBlock(h_, 0, 8, buffer), 12);
    EXPECT_EQ(kv77WriteBlock(h_, 0, 8, buffer), 12);
    EXPECT_EQ(kv77ReadBlockRaw(h_, 0xFFFF, 0, 8, buffer), 0);

    using Stub = int (*)(void*, ...);
    // The stubs share one variadic signature, so a single loop can call them with the same spare
    // arguments. An entry given a real implementation has to leave this list, and the count
    // checked below has to change with it.
    const Stub stubs[] = {
        kv77BusReset,
        kv77StartImageAcquisition,
        kv77StartImageShooting,
        kv77AcquireImage,
        kv77AcquireFirstImage,
        kv77StopImageAcquisition,
        kv77IsImageReady,
        kv77WaitForImage,
        kv77GetLastTimeStamp,
        kv77StartImageStreaming,
        kv77StopImageStreaming,
        kv77GetStreamingChunkSize,
        kv77StartImageCapture,
        kv77CaptureImage,
        kv77StopImageCapture,
        kv77GetModeCount,
        kv77SetMode,
        kv77SetModeEx,
        kv77GetMode,
        kv77SetExposure,
        kv77GetExposure,
        kv77SetTemperature,
        kv77GetTemperature,
        kv77GetCurrTemp,
        kv77SetOffset,
        kv77GetOffset,
        kv77SetGain,
        kv77GetGain,
        kv77SetSerialNumber,
        kv77GetModeExtension,
        kv77GetModeShooting,
        kv77EnableTrigger,
        kv77SetTrigger,
        kv77GetTrigger,
        kv77PingTrigger,
        kv77IsBufferOK,
        kv77GetResolution,
    };
    EXPECT_EQ(sizeof stubs / sizeof stubs[0], 37u);
    for (Stub s : stubs)
        EXPECT_EQ(s(h_, &a, 1, 2), 12);

    uint32_t v = 0;
    EXPECT_EQ(kv77GetDLLVersion(&v), 0);
    EXPECT_EQ(v, KV_DLL_VERSION);
    EXPECT_EQ(kv77GetSerialNumber(h_, &v), 0);
    EXPECT_EQ(v, 0x800080u);
    EXPECT_EQ(kv77IsDeviceExist(h_), 0);
}

TEST(VirtualTransport, FirstInstanceGivesEveryLaterOpenItsIdentity) {
    // With no instance open, a null name and a lower-case name both fail. The test therefore needs
    // to start without an open virtual camera, or these names would be accepted as later opens.
    EXPECT_EQ(OpenDeviceVIRT(nullptr), reinterpret_cast<void*>(-1));
    EXPECT_EQ(OpenDeviceVIRT("b274"), reinterpret_cast<void*>(-1));
    void* first = OpenDeviceVIRT("KH13");
    ASSERT_NE(first, reinterpret_cast<void*>(-1));
    void* second = OpenDeviceVIRT("anything");
    ASSERT_NE(second, reinterpret_cast<void*>(-1));

    // A bare device with just the virtual function table is enough, since the table's calls find
    // the camera through the transport field. It is pointed at the second instance to show that
    // the identity comes from the first.
    _DEVICE h{};
    DVIRT_InitFtbl(&h);
    uint32_t model = 0, serial = 0;
    h.transport = second;
    EXPECT_EQ(h.ftbl.ReadQlet(&h, 0x4830, &model), 0);
    EXPECT_EQ(h.ftbl.ReadQlet(&h, 0x4858, &serial), 0);
    // The register value is four characters in memory order without a terminator, so the length is
    // given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&model), 4), "KHEV");
    EXPECT_EQ(serial, 0x540054u);
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(kvReadEEPROMVIRT(&h, 0, 4, buffer), 0);
    EXPECT_EQ(buffer[3], 4) << "nothing read";
    EXPECT_EQ(h.ftbl.DetectEEPROMsize, nullptr) << "a virtual camera has no flash";
    // Both instances have to be closed before the last check; then a name that was accepted a
    // moment ago fails again.
    EXPECT_EQ(h.ftbl.CloseDevice(first), 0);
    EXPECT_EQ(h.ftbl.CloseDevice(second), 0);
    EXPECT_EQ(OpenDeviceVIRT("anything"), reinterpret_cast<void*>(-1)) << "no first instance any more";
}

} // namespace
