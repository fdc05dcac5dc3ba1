// Camera profiles and bad-pixel lists kept on the camera: apply once per camera, save to the flash volume
// "kvf1" with crash-safe replacement and host copies, the kv profile reader, and the kf EEPROM list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccd/kb.h"
#include "cmos/families.h"
#include "core/camera.h"
#include "core/bad_pixel_list.h"
#include "core/camera_files.h"
#include "core/context.h"
#include "core/profile.h"
#include "flashfs/ifm.h"
#include "imaging/bad_pixels.h"
#include "imaging/bpl_save.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "transport/usb_sim_fixture.h"

namespace {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;
using Files = std::map<std::string, std::string>;

// The two constants go together: a profile's file name on the volume is the serial as eight hex
// digits plus ".txt", so 0x13380082 gives "13380082.txt". Change one and the files the tests store
// are no longer those the save and apply look for.
constexpr uint32_t kSerial = 0x13380082;
constexpr const char* kList = "bad_pixel_list.txt";
constexpr const char* kProfile = "13380082.txt";

// A file that is missing or cannot be opened reads as an empty string, with no error of its own.
// The comparisons below still catch that, because each of them expects text that is not empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points fill rows of 1500 so that coordinates stay small and distinct however long the list is.
// With first = 1, i = 0 gives (1, 1), i = 1499 gives (1500, 1) and i = 1500 gives (1, 2); 30000
// points therefore end in row 20. The total in the header must equal the number of lines that
// follow.
std::string list_text(int points, int first = 1) {
    std::string text =
        "SONY ICX-274 CCD Image Sensor\nSerial Number 1\nPOINTS total : " + std::to_string(points) + "\n";
    for (int i = 0; i < points; ++i)
        text += "Dark Point at " + std::to_string(first + i % 1500) + ", " + std::to_string(1 + i / 1500) + "\n";
    return text;
}

// A simulated USB 3.0 camera carrying the kb table (family 1, timing text read, an ICX sensor), and a
// host folder of its own for the host copies.
class CameraProfile : public usbtest::UsbSimTest {
  protected:
    // The base SetUp runs first because the host folder is made inside its dir_. The prefix is set
    // before a test can save, so host copies land in this folder and not at the default place.
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true);
        host_ = dir_ + "/host";
        ASSERT_EQ(mkdir(host_.c_str(), 0700), 0);
        set_host_copy_prefix(host_ + "/tqcam_");
    }
    void TearDown() override {
        // The camera is closed before live handles are counted, so a file or directory handle
        // still open at that point is a real leak. The folder goes before the base TearDown, which
        // ends the life of the directory around it.
        close();
        set_host_copy_prefix("");
        EXPECT_EQ(ifm_live_handles(), 0u);
        (void)!system(("rm -rf '" + host_ + "'").c_str());
        UsbSimTest::TearDown();
    }

    // Opens the camera without kvInitializeHardware and fills in by hand the fields the profile
    // and list code reads. The sensor id sits in the top twelve bits of the hardware number: 0x274
    // becomes 0x27400000. Pass format = false for a volume that cannot be mounted. The ASSERTs
    // leave only this helper, not the calling test.
    void plug(uint32_t sensor_id = 0x274, bool format = true) {
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
        config.info.hardware = sensor_id << 20;
        dev_ = Usb30Camera::add(config, &usb30_);
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &h_), 0);
        kb_InitFtbl(device(), camera());
        camera()->iModelFamily = kFamilyKB;
        camera()->bTimingText = 1;
        strcpy(camera()->Sensor, "ICX-274");
        camera()->ModeCnt = 3;
        camera()->MinGain = 0;
        camera()->MaxGain = 40;
        camera()->MinVsub = 0;
        camera()->MaxVsub = 30;
        // Each mode gets its own values, gains 1.5, 2.5, 3.5 and Vsub 10.25, 11.25, 12.25, so a
        // test can tell an untouched mode from one that a profile wrote, and one mode from
        // another.
        for (int i = 0; i < 3; ++i) {
            camera()->modes[i].Gain[0] = 1.5 + i;
            camera()->modes[i].Vsub[0] = 10.25 + i;
            camera()->modes[i].DOTune = 1; // the mode takes a profile's gain and Vsub
        }
        if (format) {
            // Formatting needs the binding from kvfsInit but no mount. The binding is given back
            // at once, since the save and apply calls under test make their own.
            ASSERT_EQ(kvfsInit(h_), 0);
            ASSERT_EQ(kvfsFormat("kvf1"), 0);
            ASSERT_EQ(kvfsClose(), 0);
        }
    }
    void close() {
        // Safe to call twice, as the tests that loop over cases do through TearDown: the handle is
        // cleared after the first close, so it is not released again.
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
    }
    _DEVICE* device() const { return static_cast<_DEVICE*>(h_); }
    _CAMERA* camera() const { return device()->camera; }
    CameraFtbl& table() const { return *family_table(device()); }

    // Every file of "kvf1", through a bracket of this thread.
    Files stored() {
        // Tests compare the whole map, so a leftover "<name>.new" or an unexpected file fails them
        // as surely as wrong contents. Call it only when this thread holds no binding, because it
        // does its own init, mount, unmount and close.
        Files files;
        EXPECT_EQ(kvfsInit(h_), 0);
        EXPECT_EQ(kvfsMount("kvf1"), 0);
        std::vector<std::string> names;
        if (IFM_DIR* dir = IFM_Opendir("kvf1/*")) {
            // Names are copied out first and the directory is closed before any file is opened, so
            // the listing and the reads do not overlap.
            while (IFM_DIRENT* e = IFM_Readdir(dir))
                names.push_back(e->name);
            IFM_Closedir(dir);
        }
        for (const std::string& name : names) {
            IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_RDONLY, 0);
            IFM_STAT st{};
            if (!f || IFM_Fstat(f, &st) != 0) {
                ADD_FAILURE() << "cannot read " << name;
                continue;
            }
            std::string data(st.size, '\0');
            EXPECT_EQ(IFM_Read(f, data.data(), st.size), static_cast<int>(st.size));
            IFM_Close(f);
            files[name] = data;
        }
        EXPECT_EQ(kvfsUnmount("kvf1"), 0);
        EXPECT_EQ(kvfsClose(), 0);
        return files;
    }
    // Adds to the volume without formatting it: files not named in the map stay. Writing through
    // IFM directly, not through the save functions, lets a test plant states such as a lone
    // "<name>.new" or broken text.
    void store(const Files& files) {
        ASSERT_EQ(kvfsInit(h_), 0);
        ASSERT_EQ(kvfsMount("kvf1"), 0);
        for (const auto& [name, data] : files) {
            IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_WRITE_NEW, 0);
            ASSERT_NE(f, nullptr) << name;
            ASSERT_EQ(IFM_Write(f, data.data(), static_cast<uint32_t>(data.size())), static_cast<int>(data.size()));
            ASSERT_EQ(IFM_Close(f), 0);
        }
        ASSERT_EQ(kvfsUnmount("kvf1"), 0);
        ASSERT_EQ(kvfsClose(), 0);
    }
    // The profile text the kb table writes for the camera as it is now.
    std::string profile_text() {
        // The buffer is zeroed, so the returned string ends at the first byte the writer left
        // alone. The text follows the camera's state at the time of the call: take it before
        // changing a gain if it is to match an earlier save.
        std::vector<char> text(0xA0000, '\0');
        EXPECT_EQ(kb_CreateProfile(device(), camera(), text.data()), 0);
        return text.data();
    }
    // Parses straight into the camera's own list and so skips kvSetBadPixelsList; the tests that
    // care about handing over a caller's list call that function instead.
    void set_list(const std::string& text) {
        ASSERT_EQ(kvParseBadPixelsList(h_, text.c_str(), &camera()->badPixels, 0), 0);
    }
    std::string rendered_list(const char* sensor = "ICX-274") {
        // The buffer size comes from the record count, so this works for 3 points as for 30000.
        // Expected text is made by the same renderer the save uses: comparisons with it prove that
        // storage is faithful, not that the wording is right.
        const tBadPixelRecords own = bad_pixel_records(camera(), camera_local(device()), nullptr);
        std::vector<char> text(bpl_text_capacity(own.count), '\0');
        std::string name = sensor;
        EXPECT_EQ(kb_CreateBadPixelsList(camera(), text.data(), name.data(), kSerial), 0);
        return text.data();
    }
    size_t flash_requests() {
        // Counts bulk transfers on the command endpoint since the log was last cleared. Call
        // tqsim::clear_wire_log() just before the step to be measured, or the requests of plug()
        // and store() are counted too.
        size_t n = 0;
        for (const tqsim::WireEntry& e : tqsim::wire_log(tqsim::Wire::Bulk, dev_))
            n += e.endpoint == Usb30Camera::kCommandOut;
        return n;
    }
    uint32_t points() {
        BADPIXELSTATISTICS* list = nullptr;
        EXPECT_EQ(kvGetBadPixelsList(h_, &list), 0);
        return list ? list->points_total : 0;
    }

    int dev_ = -1;
    std::shared_ptr<Usb30Camera> usb30_;
    void* h_ = nullptr;
    std::string host_;
};

// ---- Apply --------------------------------------------------------------------------------------------

int unparsable_profile(_DEVICE*, char*) {
    // The value only has to be nonzero. The apply reports 30 for it, so the reader's own code does
    // not reach the caller.
    return 23;
}

// Covers which file is read and what is reported. "<name>" wins when both exist (5 points, not 6),
// and "<name>.new" is used only when "<name>" is missing. A missing file is no error. List and
// profile are handled apart: a bad list gives 30 yet the good profile still applies, and a bad
// profile still leaves the list's one point in place.
TEST_F(CameraProfile, ApplyReadsTheStoredFilesByTheReadRule) {
    const std::string profile =
        ": ModeCnt= 0\n: DefGain= 4.000000 5.000000 6.000000\n: DefVsub= 7.500000 8.500000 9.500000\n: ModeCnt= 3\n";
    const std::string broken_list = "POINTS total : 3\nDark Point at x\n";
    struct Case {
        const char* what;
        Files files;
        int result;
        uint32_t points;
        bool applied;
        bool profile_parses = true;
    } cases[] = {
        {"neither file", {}, 0, 0, false},
        {"both files", {{kList, list_text(3)}, {kProfile, profile}}, 0, 3, true},
        {"only the list", {{kList, list_text(2)}}, 0, 2, false},
        {"only <name>.new of both",
         {{std::string(kList) + ".new", list_text(4)}, {kProfile + std::string(".new"), profile}},
         0,
         4,
         true},
        {"<name> beside <name>.new", {{kList, list_text(5)}, {std::string(kList) + ".new", list_text(6)}}, 0, 5, false},
        // A list that does not parse is reported, also when the profile beside it applies.
        {"unparsable list", {{kList, broken_list}}, 30, 0, false},
        {"unparsable list beside a profile", {{kList, broken_list}, {kProfile, profile}}, 30, 0, true},
        {"unparsable profile", {{kList, list_text(1)}, {kProfile, profile}}, 30, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug();
        store(c.files);
        // Swapped in after plug(), which sets up the family table, and before the apply that has
        // to meet it.
        if (!c.profile_parses) table().ParseProfile = unparsable_profile;
        EXPECT_EQ(kvApplyCameraProfile(h_), c.result);
        EXPECT_EQ(points(), c.points);
        EXPECT_EQ(camera()->bProfileApplied != 0, c.applied);
        if (c.result == 0 && c.applied) {
            // Mode 1 takes the second DefGain value, 5.0 in place of the 2.5 from plug(), and mode
            // 2 the third DefVsub value, 9.5 in place of 12.25. Checking different modes shows
            // that the values are spread by index.
            EXPECT_DOUBLE_EQ(camera()->modes[1].Gain[0], 5.0);
            EXPECT_DOUBLE_EQ(camera()->modes[2].Vsub[0], 9.5);
            // Applied once per camera: the second call touches nothing.
            tqsim::clear_wire_log();
            EXPECT_EQ(kvApplyCameraProfile(h_), 0);
            EXPECT_EQ(flash_requests(), 0u);
        }
        close();
        tqsim::remove(dev_);
    }
}

// The family table holds plain function pointers, which cannot carry state, so the stubs count
// their calls and take their result through these globals. A test sets them before each use.
int g_nffs_calls;
int g_nffs_result;
int profile_nffs(_DEVICE*, char*) {
    ++g_nffs_calls;
    return 0;
}
// The text is written even when the result says failure. With result 3 the list must stay empty,
// which shows that the text of a failed read is dropped and not parsed.
int list_nffs(_DEVICE*, _CAMERA*, char* text) {
    ++g_nffs_calls;
    strcpy(text, "POINTS total : 2\nDark Point at 3, 4\nBright Point at 5, 6\n");
    return g_nffs_result;
}

// Gain 2.5 is what plug() gave mode 1, while the stored profile would make it 4, so the value
// tells whether the file was used. The single counted call is the profile stub.
TEST_F(CameraProfile, FamiliesWithCameraKeptFilesReadTheirOwn) {
    // kd: its own profile reader runs, the list file is read, the profile file never.
    plug();
    store({{kList, list_text(2)}, {kProfile, ": ModeCnt= 0\n: DefGain= 4 4 4\n: ModeCnt= 3\n"}});
    camera()->iModelFamily = kFamilyKD;
    table().ParseProfileNFFS = profile_nffs;
    g_nffs_calls = 0;
    EXPECT_EQ(kvApplyCameraProfile(h_), 0);
    EXPECT_EQ(g_nffs_calls, 1);
    EXPECT_EQ(points(), 2u);
    EXPECT_DOUBLE_EQ(camera()->modes[1].Gain[0], 2.5) << "the profile file was applied";
    EXPECT_EQ(camera()->bProfileApplied, 0);
    close();
    tqsim::remove(dev_);

    // A camera-kept list (kf and kh keep it in their EEPROM) and no flash files: no flash request.
    for (const int result : {0, 3}) {
        // Clearing both ParseProfile and bTimingText leaves the camera-kept list as the only
        // source. When it parses, the camera counts as having its profile applied; when it fails,
        // the result is 30 and the mark stays off.
        plug();
        table().ParseBadPixelsListNFFS = list_nffs;
        table().ParseProfile = nullptr;
        camera()->bTimingText = 0;
        g_nffs_result = result;
        tqsim::clear_wire_log();
        EXPECT_EQ(kvApplyCameraProfile(h_), result == 0 ? 0 : 30);
        EXPECT_EQ(points(), result == 0 ? 2u : 0u);
        EXPECT_EQ(camera()->bProfileApplied != 0, result == 0);
        EXPECT_EQ(flash_requests(), 0u);
        close();
        tqsim::remove(dev_);
    }
}

// A kd camera brought up from its timing text (a KD2C whose hardware number names its CMV2000) keeps its
// bad-pixel list on its flash: the list saved there is applied again at the next open of the camera.
TEST_F(CameraProfile, KdCameraAppliesTheListItSavedAtTheNextOpen) {
    // Skips plug() on purpose: here kvInitializeHardware has to choose the family and fill the
    // table itself, from a hardware number of 0x62000000.
    Usb30CameraConfig config = Usb30CameraConfig::kd2c_sensor(kSerial);
    config.info.hardware = 0x620u << 20;
    dev_ = Usb30Camera::add(config, &usb30_);
    const auto open = [&] {
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &h_), 0);
        ASSERT_EQ(kvInitializeHardware(h_), 0);
    };
    // An ASSERT inside a lambda only leaves the lambda. This wrapper ends the test as well, so
    // that the lines below do not run on a null handle.
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(kvfsInit(h_), 0);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    ASSERT_EQ(kvfsClose(), 0);
    BADPIXELSTATISTICS list{};
    ASSERT_EQ(kvParseBadPixelsList(h_, list_text(3).c_str(), &list, 0), 0);
    // The local list is released before the save, so the save can find its three points only if
    // the camera keeps records of its own.
    ASSERT_EQ(kvSetBadPixelsList(h_, &list), 0);
    EXPECT_EQ(kvReleaseBadPixelsList(h_, &list), 0);
    ASSERT_EQ(kvSaveBadPixelsList(h_), 0);
    ASSERT_EQ(stored().count(kList), 1u);
    close();

    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(points(), 0u) << "a new context starts without a list";
    EXPECT_EQ(kvApplyCameraProfile(h_), 0);
    EXPECT_EQ(points(), 3u);
}

TEST_F(CameraProfile, ApplyRefusals) {
    EXPECT_EQ(kvApplyCameraProfile(KV_NO_DEVICE), 1);
    plug(0x274, false);
    const Files nothing;
    EXPECT_EQ(kvApplyCameraProfile(h_), 33) << "an unformatted volume";
    EXPECT_EQ(camera()->bProfileApplied, 0);
    close();
    tqsim::remove(dev_);

    void* b274 = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &b274), 0);
    kb_InitFtbl(static_cast<_DEVICE*>(b274), static_cast<_DEVICE*>(b274)->camera);
    static_cast<_DEVICE*>(b274)->camera->bTimingText = 1;
    // Result 33 also stands for an unformatted volume, so the captured log is needed to show that
    // this refusal came from kvfsInit.
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvApplyCameraProfile(b274), 33);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("kvfsInit failed"), std::string::npos) << log;
    // Without a profile reader and without a timing text the flash is not looked at.
    family_table(static_cast<_DEVICE*>(b274))->ParseProfile = nullptr;
    static_cast<_DEVICE*>(b274)->camera->bTimingText = 0;
    EXPECT_EQ(kvApplyCameraProfile(b274), 0);
    EXPECT_EQ(kvUninitialize(b274), 0);
}

// ---- kvParseProfile ------------------------------------------------------------------------------------

std::vector<std::string> g_events;
// Returning 7 for a line with "stop" lets a test see that reading ends there: the "-After=2" line
// is not handed over, and 7 becomes the parse result.
int record_line(_CAMERA*, char* line) {
    g_events.push_back(std::string("line:") + line);
    return strstr(line, "stop") ? 7 : 0;
}
int record_defgain(_DEVICE*, _CAMERA* c) {
    g_events.push_back("SetDefGain:" + std::to_string(c->iDefGain));
    return 0;
}
int record_init(_DEVICE*, _CAMERA*, char* text) {
    g_events.push_back(text ? "InitHardware:text" : "InitHardware:NULL");
    return 0;
}

// However the lines went, the parse ends with InitHardware(NULL) and then SetDefGain, even after a
// line handler failed. A "-DefGain" line also calls SetDefGain at once, so "-DefGain = 7" shows it
// twice. A key must start its line: " -DefGain=5" is ignored. "-DefGainOffset" is its own key and
// does not match "-DefGain".
TEST_F(CameraProfile, ParseProfileReadsKeysAndHandsTheRestToTheFamily) {
    plug(0x274, false);
    table().ParseLine = record_line;
    table().SetDefGain = record_defgain;
    table().InitHardware = record_init;
    _CAMERA* c = camera();
    // No case writes -1, so a field that still holds it was left alone. That is how the table
    // shows that an empty value, 99999999999, nan and 1e300 change nothing.
    c->iDefGain = -1;
    c->iGainOffset = -1;
    c->VSUB = -1;
    c->TCa = -1;
    struct Case {
        const char* text;
        int result;
        std::vector<std::string> events;
        int32_t gain, offset;
        float vsub, tca;
    } cases[] = {
        {"-DefGain = 7\n", 0, {"SetDefGain:7", "InitHardware:NULL", "SetDefGain:7"}, 7, -1, -1, -1},
        {"-DefGain=\t\n", 0, {"SetDefGain:-1", "InitHardware:NULL", "SetDefGain:-1"}, -1, -1, -1, -1},
        {" -DefGain=5\n\n\t\n", 0, {"InitHardware:NULL", "SetDefGain:-1"}, -1, -1, -1, -1},
        {"-DefGainOffset=3\n", 0, {"InitHardware:NULL", "SetDefGain:-1"}, -1, 3, -1, -1},
        {"-DefGain=99999999999\n-VSUB=nan\n-TCa=1e300\n",
         0,
         {"SetDefGain:-1", "InitHardware:NULL", "SetDefGain:-1"},
         -1,
         -1,
         -1,
         -1},
        {"-VSUB= 12.5\n-TCa=-0.25\n-Other=1\n-stop here\n-After=2\n",
         7,
         {"line:-Other=1", "line:-stop here", "InitHardware:NULL", "SetDefGain:-1"},
         -1,
         -1,
         12.5f,
         -0.25f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        g_events.clear();
        // kvParseProfile takes a writable buffer, so each case is parsed from a copy and the
        // table's own text is not exposed to changes.
        std::string text = k.text;
        EXPECT_EQ(kvParseProfile(h_, text.data()), k.result);
        EXPECT_EQ(g_events, k.events);
        EXPECT_EQ(c->iDefGain, k.gain);
        EXPECT_EQ(c->iGainOffset, k.offset);
        EXPECT_EQ(c->VSUB, k.vsub);
        EXPECT_EQ(c->TCa, k.tca);
        c->iDefGain = c->iGainOffset = -1;
        c->VSUB = c->TCa = -1;
    }
    // A line longer than the 256-byte row buffer is cut.
    g_events.clear();
    // The row keeps 255 characters and a terminating zero: the dash and 254 of the 298 x's. The
    // "=5" is cut away, so the family gets a line without a value.
    std::string text = "-" + std::string(298, 'x') + "=5\n";
    EXPECT_EQ(kvParseProfile(h_, text.data()), 0);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events[0], "line:-" + std::string(254, 'x'));
    EXPECT_EQ(kvParseProfile(h_, nullptr), 11);
}

// A reader returns 1 and stores the number, or returns 0 and leaves the target alone; the two last
// checks prove the second half. Text after the number is accepted. The limits are those of the
// target type: 2147483648 is one more than an int32_t holds, and 1e39 is beyond a float.
TEST(ProfileValues, ReadersTakeOnlyNumbersThatFit) {
    int32_t i = -1;
    float f = -1;
    EXPECT_EQ(GetParam("a = -12 x", &i), 1);
    EXPECT_EQ(i, -12);
    for (const char* line : {"a", "a=", "a= \t", "a=x", "a=2147483648", "a=99999999999"})
        EXPECT_EQ(GetParam(line, &i), 0) << line;
    EXPECT_EQ(GetParamFlt("a=\t1.25", &f), 1);
    EXPECT_EQ(f, 1.25f);
    for (const char* line : {"a=nan", "a=inf", "a=1e39", "a=-1e300", "a=", "a=."})
        EXPECT_EQ(GetParamFlt(line, &f), 0) << line;
    EXPECT_EQ(i, -12);
    EXPECT_EQ(f, 1.25f);
}

// ---- Save profile ----------------------------------------------------------------------------------------

TEST_F(CameraProfile, SaveProfileStoresTheFamilysTextAndReplacesTheOldOne) {
    plug();
    store({{kProfile, "old"}, {kProfile + std::string(".new"), "a cut save's leftover"}});
    EXPECT_EQ(kvSaveCameraProfile(h_), 0);
    EXPECT_EQ(stored(), (Files{{kProfile, profile_text()}}));
    camera()->modes[0].Gain[0] = 20;
    EXPECT_EQ(kvSaveCameraProfile(h_), 0);
    EXPECT_EQ(stored(), (Files{{kProfile, profile_text()}}));
    // Read back by a later open.
    camera()->modes[0].Gain[0] = 0;
    // The gain was set to 0 after the save, so 20 can only come from the flash. The apply is not
    // skipped as already done, because saving a profile does not mark it applied.
    EXPECT_EQ(kvApplyCameraProfile(h_), 0);
    EXPECT_DOUBLE_EQ(camera()->modes[0].Gain[0], 20.0);
}

// Leaves readable text behind along with its error, so the test can tell a save that checks the
// result from one that would store "half a profile".
int failing_profile(_DEVICE*, _CAMERA*, char* text) {
    strcpy(text, "half a profile");
    return 23;
}

TEST_F(CameraProfile, SaveProfileWithoutAWholeTextWritesNothing) {
    plug();
    store({{kProfile, "old"}});
    table().CreateProfile = failing_profile;
    EXPECT_EQ(kvSaveCameraProfile(h_), 34);
    table().CreateProfile = nullptr;
    EXPECT_EQ(kvSaveCameraProfile(h_), 33);
    EXPECT_EQ(stored(), (Files{{kProfile, "old"}}));
    EXPECT_EQ(kvSaveCameraProfile(KV_NO_DEVICE), 1);
}

TEST_F(CameraProfile, HostCopyOfTheProfile) {
    plug();
    camera()->bHostCopy = 1;
    // The expected name is built from the platform clock in local time, to the second. The first
    // save and the append after it reach this file only while that clock stays within the same
    // second.
    const time_t now = static_cast<time_t>(platform_clock().wall_us() / 1000000);
    struct tm t {};
    localtime_r(&now, &t);
    char name[64];
    snprintf(name, sizeof name, "tqcam_%08X_%04d%02d%02d_%02d%02d%02d.txt", kSerial, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    const std::string path = host_ + "/" + name;
    EXPECT_EQ(kvSaveCameraProfile(h_), 0);
    EXPECT_EQ(kvSaveCameraProfile(h_), 0); // the same second: appended
    const std::string text = profile_text();
    EXPECT_EQ(slurp(path), text + text);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());

    // Whatever stands at the name that is not this user's own plain file refuses the save at once, and the
    // camera keeps its old profile.
    store({{kProfile, "old"}});
    const std::string target = host_ + "/target";
    std::ofstream(target) << "keep";
    // Each entry puts something else at the exact name the save will open. The target's "keep"
    // shows that nothing was written through the symlink or the hard link. A fifo without a reader
    // blocks an ordinary open for writing, so a save that waited on it would hang here.
    const std::vector<std::pair<const char*, std::function<void()>>> planted = {
        {"symlink", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(target.c_str(), path.c_str()), 0); }},
        {"foreign owner",
         [&] {
             if (geteuid() != 0) return;
             std::ofstream(path) << "";
             ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
         }},
    };
    for (const auto& [what, plant] : planted) {
        SCOPED_TRACE(what);
        plant();
        // access() follows a symlink, and the target exists, so the planted link passes. Only a
        // plant that made nothing is skipped, such as the foreign owner when the test does not run
        // as root.
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue; // cannot be made here
        EXPECT_EQ(kvSaveCameraProfile(h_), 34);
        EXPECT_EQ(slurp(target), "keep");
        EXPECT_EQ(stored(), (Files{{kProfile, "old"}}));
        unlink(path.c_str());
    }
    // A folder that cannot be written.
    set_host_copy_prefix(host_ + "/missing/tqcam_");
    EXPECT_EQ(kvSaveCameraProfile(h_), 34);
    EXPECT_EQ(stored(), (Files{{kProfile, "old"}}));
}

TEST_F(CameraProfile, SaveWhileAnotherThreadHoldsTheBindingLeavesItsVolumeUsable) {
    plug();
    // Stage 1 means the other thread has tried to bind and mount, stage 2 that the save has
    // returned. Stage 1 is set even if binding failed, so the main thread cannot wait forever. The
    // other thread reports through a string, read only after join().
    std::atomic<int> stage{0};
    std::string other_problem;
    std::thread other([&] {
        if (kvfsInit(h_) != 0 || kvfsMount("kvf1") != 0) other_problem = "bind";
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        IFM_FILE* f = IFM_Open("kvf1/mine", IFM_O_WRITE_NEW, 0);
        if (!f || IFM_Write(f, "ok", 2) != 2 || IFM_Close(f) != 0) other_problem = "write after the save";
        kvfsUnmount("kvf1");
        kvfsClose();
    });
    while (stage != 1)
        std::this_thread::yield();
    // The save must give up with 33 and leave the binding as it is. Had it unmounted or closed the
    // volume on its way out, the other thread's write after stage 2 would fail.
    EXPECT_EQ(kvSaveCameraProfile(h_), 33);
    stage = 2;
    other.join();
    EXPECT_EQ(other_problem, "");
    EXPECT_EQ(stored(), (Files{{"mine", "ok"}}));
}

// ---- Save list to flash --------------------------------------------------------------------------------

TEST_F(CameraProfile, SaveListStoresTheRenderedText) {
    plug();
    store({{kList, "old"}});
    set_list(list_text(3));
    EXPECT_EQ(kvSaveBadPixelsList(h_), 0);
    EXPECT_EQ(stored(), (Files{{kList, rendered_list()}}));
    // Guards against both sides of the comparison above being empty or wrong in the same way: the
    // third generated point, i = 2, is (3, 1).
    EXPECT_NE(rendered_list().find("Dark Point at 3, 1"), std::string::npos);
    // Read back by the next open of the camera.
    kvReleaseBadPixelsList(h_, &camera()->badPixels);
    EXPECT_EQ(kvApplyCameraProfile(h_), 0);
    EXPECT_EQ(points(), 3u);
}

TEST_F(CameraProfile, SaveListRefusalsKeepTheStoredList) {
    struct Case {
        const char* what;
        uint32_t sensor_id;
        int result;
    } cases[] = {
        {"unknown sensor id", 0x999, 21},
        {"a sensor the kb renderer has no maker for", 0xB50, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // plug() gives the camera the same Sensor text in both cases, so only the hardware number
        // differs and the two results come from the sensor id.
        plug(c.sensor_id);
        store({{kList, "old"}});
        set_list(list_text(2));
        camera()->bHostCopy = 1;
        EXPECT_EQ(kvSaveBadPixelsList(h_), c.result);
        EXPECT_EQ(stored(), (Files{{kList, "old"}}));
        close();
        tqsim::remove(dev_);
    }
    // No camera context, no handle.
    EXPECT_EQ(kvSaveBadPixelsList(KV_NO_DEVICE), 1);
}

TEST_F(CameraProfile, AListTooBigForTheVolumeKeepsTheOldFile) {
    plug();
    const std::string old = list_text(100);
    // The replacement is written beside the old file and needs room for both at once. The filler
    // takes that room away, so the save fails while the old list is still whole, and the
    // half-written file has to be removed again.
    store({{kList, old}, {"filler", std::string(150000, 'f')}});
    set_list(list_text(4000)); // ~70 KB: no room beside the old file
    EXPECT_EQ(kvSaveBadPixelsList(h_), 40);
    const Files after = stored();
    EXPECT_EQ(after.size(), 2u) << "no <name>.new left";
    EXPECT_TRUE(after.at(kList) == old);
    EXPECT_EQ(kvApplyCameraProfile(h_), 0);
    EXPECT_EQ(points(), 100u);
}

TEST_F(CameraProfile, ALostCommandDuringTheSaveKeepsTheOldFileWhole) {
    plug();
    const std::string old = list_text(50);
    store({{kList, old}});
    // Starting at x = 7 and having 60 points makes the new text differ from the old from its first
    // record on, so a mixture of the two could not pass for either.
    set_list(list_text(60, 7));
    const std::string fresh = rendered_list();
    int failed = 0;
    for (int skip : {5, 40, 80, 120, 160, 200}) {
        SCOPED_TRACE(skip);
        // Lets `skip` command transfers through and times out the next one. Growing values move
        // the fault to later steps of the save, so that writing the new file and replacing the old
        // one are both exposed to it.
        tqsim::fail_transfers(dev_, Usb30Camera::kCommandOut, LIBUSB_TRANSFER_TIMED_OUT, 1, skip);
        const int rc = kvSaveBadPixelsList(h_);
        failed += rc != 0;
        EXPECT_TRUE(rc == 0 || rc == 40 || rc == 33) << rc;
        const Files after = stored();
        ASSERT_EQ(after.size(), 1u);
        const std::string& now = after.begin()->second;
        EXPECT_TRUE(now == old || now == fresh) << after.begin()->first << " " << now.size();
        if (rc == 0) {
            EXPECT_TRUE(now == fresh);
        }
        // Puts the volume back to one known file, since a round may end with the old or the new
        // text. The count check after it stops the test if a leftover would spoil the next round.
        store({{kList, old}});
        const Files reset = stored();
        ASSERT_EQ(reset.size(), 1u);
    }
    // Without this the loop would also pass if no fault had hit a save at all.
    EXPECT_GT(failed, 0);
}

TEST_F(CameraProfile, ListWithoutEndRecordAndAHugeListWithHostCopy) {
    plug();
    store({{kList, "old"}});
    // There is no BP_END record here, so record_count alone has to stop the walk through the
    // array.
    BADPIXEL records[2] = {};
    records[0] = {BP_DARK | BP_CORRECT, 3, 4, 0, {}, {}};
    records[1] = {BP_BRIGHT | BP_CORRECT, 5, 6, 0, {}, {}};
    BADPIXELSTATISTICS list{};
    list.points_total = 2;
    list.record_count = 2;
    list.records = records;
    ASSERT_EQ(kvSetBadPixelsList(h_, &list), 0);
    EXPECT_EQ(kvSaveBadPixelsList(h_), 0);
    EXPECT_EQ(stored().at(kList), rendered_list());

    // 30 000 points: the host copy is whole, the flash has no room (40) and keeps the stored list.
    set_list(list_text(30000));
    camera()->bHostCopy = 1;
    // A list's host copy is named by sensor and serial, without a time. It therefore replaces the
    // earlier file, while a profile's copy with the same name is appended to.
    const std::string host = host_ + "/tqcam_ICX-274-SN13380082.txt";
    std::ofstream(host) << "a longer earlier copy that must not survive at its end";
    const std::string before = stored().at(kList);
    EXPECT_EQ(kvSaveBadPixelsList(h_), 40);
    EXPECT_TRUE(slurp(host) == rendered_list());
    EXPECT_TRUE(stored().at(kList) == before);
}

// ---- kf EEPROM list --------------------------------------------------------------------------------------

class KfList : public usbtest::UsbSimTest {
  protected:
    void TearDown() override {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        UsbSimTest::TearDown();
    }
    // Starts from the kb table and puts the two kf functions over it, so that saving and sizing a
    // list go to the EEPROM. The large flag chooses between the 2048-byte and the 16384-byte part.
    void plug(bool large) {
        Usb20CameraConfig config = Usb20CameraConfig::ready(3);
        config.large_eeprom = large;
        dev_ = Usb20Camera::add(config, &camera_);
        ASSERT_EQ(kvInitialize(nullptr, config.serial, &h_), 0);
        _DEVICE* d = static_cast<_DEVICE*>(h_);
        kb_InitFtbl(d, d->camera);
        family_table(d)->SaveBadPixelsList = kf_SaveBadPixelsList;
        family_table(d)->GetMaxBPLSize = kf_GetMaxBPLSize;
        d->camera->iModelFamily = kFamilyKF;
        // Old contents under the list, to see what a write leaves.
        camera_->write_eeprom(256, {0x00, 0x01, 0xAA, 0xBB, 0xCC});
    }
    _CAMERA* camera() const { return static_cast<_DEVICE*>(h_)->camera; }
    // The list begins at byte 256 of the EEPROM: a two-byte count, high byte first, and then the
    // packed entries.
    std::vector<uint8_t> list_bytes(size_t n) {
        const std::vector<uint8_t> all = camera_->eeprom();
        return std::vector<uint8_t>(all.begin() + 256, all.begin() + 256 + static_cast<long>(n));
    }
    // Only dark, bright and high-dark-current records count as points, while record_count takes in
    // columns, clusters and an end record too. The caller's vector may be a temporary that is gone
    // after this call, so the camera has to copy the records.
    void set_points(const std::vector<BADPIXEL>& records) {
        BADPIXELSTATISTICS list{};
        for (const BADPIXEL& r : records)
            list.points_total += (r.kind & (BP_DARK | BP_BRIGHT | BP_HIGH_DARK_CURRENT)) != 0;
        list.record_count = static_cast<uint32_t>(records.size());
        list.records = const_cast<BADPIXEL*>(records.data());
        ASSERT_EQ(kvSetBadPixelsList(h_, &list), 0);
    }
    int dev_ = -1;
    std::shared_ptr<Usb20Camera> camera_;
    void* h_ = nullptr;
};

BADPIXEL point(uint32_t x, uint32_t y, uint32_t kind = BP_DARK) {
    return BADPIXEL{kind | BP_CORRECT, x, y, 0, {}, {}};
}

TEST_F(KfList, CapacityOfBothEepromKinds) {
    // An entry is 23 bits, 12 for x and 11 for y. The small part leaves 2048 - 256 - 2 = 1790
    // bytes, or 14320 bits, which is 622 entries; the large one leaves 16126 bytes and 5609
    // entries. The maximum reported to callers is two less than that.
    for (const auto& [large, capacity] : {std::pair{false, 622}, std::pair{true, 5609}}) {
        SCOPED_TRACE(large);
        plug(large);
        EXPECT_EQ(kf_list_capacity(large ? 16384 : 2048), static_cast<uint32_t>(capacity));
        int32_t max = 0;
        EXPECT_EQ(kvGetMaxBPLSize(h_, &max), 0);
        EXPECT_EQ(max, capacity - 2);
        EXPECT_EQ(kvUninitialize(h_), 0);
        h_ = nullptr;
        tqsim::remove(dev_);
    }
    EXPECT_EQ(kf_list_capacity(257), 0u);
    EXPECT_EQ(kf_list_capacity(258), 0u);
    // Three bytes after the count make 24 bits, just enough for one entry; at 257 or 258 bytes
    // nothing is left for entries and the size must not wrap below zero.
    EXPECT_EQ(kf_list_capacity(261), 1u);
}

TEST_F(KfList, OnePointColumnsAndClustersAndTheWriteOrder) {
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large);
        plug(large);
        set_points({point(5, 3), BADPIXEL{BP_COLUMN | BP_CORRECT, 9, 0, 0, {}, {}},
                    BADPIXEL{BP_CLUSTER | BP_CORRECT, 7, 7, 0, {}, {}}, point(0, 0, BP_END)});
        tqsim::clear_wire_log();
        const uint64_t start = usbtest::virtual_ms();
        EXPECT_EQ(kvSaveBadPixelsList(h_), 0);
        // The column and the cluster are left out, so the count is 1. Point (5, 3) packs as
        // 000000000101 and 00000000011, high bits first, with one zero bit to fill the last byte:
        // 00 50 06.
        EXPECT_EQ(list_bytes(5), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x50, 0x06}));
        // Count 0 first, the entry bytes one at a time, the count last; a write cycle apart.
        std::vector<std::vector<uint8_t>> writes;
        std::vector<uint64_t> times;
        for (const tqsim::WireEntry& e : usbtest::vendor_requests(dev_))
            if (usbtest::SetupOf(e).request == 0xB0 && usbtest::SetupOf(e).type == 0x40) {
                // The logged data starts with the EEPROM address, two bytes on the large part and
                // one on the small. Dropping it leaves the same five writes for both.
                const size_t address_bytes = large ? 2 : 1;
                writes.emplace_back(e.head + address_bytes, e.head + e.head_size);
                times.push_back(e.time_us);
            }
        EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0, 0}, {0x00}, {0x50}, {0x06}, {0, 1}}));
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], 5000u);
        // Five writes have four gaps of at least 5 ms, hence 20 ms. The times are virtual, so the
        // test does not really wait.
        EXPECT_GE(usbtest::virtual_ms() - start, 20u);
        EXPECT_EQ(kvUninitialize(h_), 0);
        h_ = nullptr;
        tqsim::remove(dev_);
    }
}

TEST_F(KfList, ARefusedOrOversizedListAndAFailedWrite) {
    plug(false);
    // Coordinates beyond the format's fields: nothing written.
    for (const BADPIXEL& bad : {point(4096, 1), point(1, 2048)}) {
        // The good point comes first, so a save that wrote entries while packing would already
        // have changed the EEPROM before it met the bad one. The fields end at x = 4095 and y =
        // 2047.
        set_points({point(1, 1), bad});
        const std::vector<uint8_t> before = camera_->eeprom();
        EXPECT_EQ(kvSaveBadPixelsList(h_), 11);
        EXPECT_TRUE(camera_->eeprom() == before);
    }
    // More points than the EEPROM holds: cut to its capacity, the camera's total with it.
    std::vector<BADPIXEL> many;
    for (uint32_t i = 0; i < 700; ++i)
        many.push_back(point(i, i % 2000));
    set_points(many);
    EXPECT_EQ(kvSaveBadPixelsList(h_), 0);
    EXPECT_EQ(camera()->badPixels.points_total, 622u);
    // 0x026E is 622, the count after cutting.
    EXPECT_EQ(list_bytes(2), (std::vector<uint8_t>{0x02, 0x6E}));
    const std::vector<uint8_t> last = list_bytes(2 + kf_entry_bytes(622));
    std::vector<uint8_t> expected;
    uint32_t n = 0;
    ASSERT_EQ(kf_pack_points(many.data(), 700, 622, &expected, &n), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), last.begin() + 2));

    // An I2C write that fails at an entry byte (or at the final count): 3, and no list.
    set_points({point(5, 3), point(6, 4), point(7, 5)});
    // Three points take 69 bits, so 9 bytes, and a save makes 11 writes: count zero, 9 entry
    // bytes, final count. Skipping k = 1 to 9 writes fails an entry byte, and k = 10 the final
    // count. k = 0 is left out, because a failure of the first write would leave the old count
    // standing.
    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE(k);
        // Puts a nonzero count back each round, so the zeros found afterwards were written by this
        // save and not left by the one before.
        camera_->write_eeprom(256, {0x00, 0x03});
        tqsim::fail_transfers(dev_, 0, LIBUSB_TRANSFER_STALL, 1, k);
        EXPECT_EQ(kvSaveBadPixelsList(h_), 3);
        EXPECT_EQ(list_bytes(2), (std::vector<uint8_t>{0, 0}));
    }
}

} // namespace
