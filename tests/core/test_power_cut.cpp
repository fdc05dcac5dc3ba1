// Power cuts while profiles and bad-pixel lists are saved to a file-backed simulated camera: a saver process
// is killed at a seeded byte of its flash writes, and the flash it leaves must hold each file whole, as the
// last completed save or the one in flight left it.
// The same for the kf cameras' EEPROM list: the list found is the previous one, none, or the new one.
//   TQ_POWERCUT_SEED=<n>    replays a run (its seed is printed)    TQ_POWERCUT_ROUNDS=<n>  kills (default 4)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "cmos/families.h"
#include "core/camera.h"
#include "core/bad_pixel_list.h"
#include "core/context.h"
#include "imaging/bad_pixels.h"
#include "imaging/bpl_save.h"
#include "sim/models/usb20_camera.h"
#include "sim/models/usb30_camera.h"
#include "support/spawn.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"
#include "transport/usb_sim_fixture.h"

namespace {

using tqsim::Usb20Camera;
using tqsim::Usb20CameraConfig;
using tqsim::Usb30Camera;
using tqsim::Usb30CameraConfig;

constexpr uint32_t kSerial = 0x13380082;
constexpr int kGenerations = 5; // saves of each file per saver run
// Setting one of these two variables, to the path of the store file, turns a run of this program
// into the saver. The saver tests skip without their variable and the checking tests skip when
// theirs is set, so a child never starts children of its own.
constexpr const char* kSaverVariable = "TQ_POWERCUT_SAVER";
constexpr const char* kEepromSaverVariable = "TQ_POWERCUT_EEPROM_SAVER";
constexpr uint32_t kKf9pSerial = 0x13370059;
// The profile's name is the serial in hex, so it has to change together with kSerial. The keys are
// the kinds the saver prints in its lines.
const std::map<std::string, std::string> kFiles = {{"list", "bad_pixel_list.txt"}, {"profile", "13380082.txt"}};

// An unset or empty variable gives the fallback. The number is read as decimal, and text that does
// not start with a number gives 0.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

// Turns a text of many lines into one word without spaces, so that it fits on one output line and
// the parent can read it with a single >>. The high half comes first: a newline becomes "0a".
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& s) {
    std::string out;
    // Testing i + 1 keeps substr to whole pairs, so a lone digit at the end is dropped, and the
    // empty string gives an empty result.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The list of generation g: up to about 1500 points, so that "kvf1" reclaims often.
std::string list_text(uint64_t seed, uint64_t g) {
    // Each generation gets a generator of its own, so its list depends only on the seed and g and
    // not on where the saver was started. Seed 1 with g = 2 seeds it with 1000005.
    std::mt19937_64 rng(seed * 1000003 + g);
    const int points = 1 + static_cast<int>(rng() % 1500);
    std::string text =
        "SONY ICX-274 CCD Image Sensor\nSerial Number 1\nPOINTS total : " + std::to_string(points) + "\n";
    // One list stays on a single row while the column wraps at 1500. With at most 1500 points, no
    // point occurs twice. For g = 3 the first point is "4, 4".
    for (int i = 0; i < points; ++i)
        text += "Dark Point at " + std::to_string(1 + (i + g) % 1500) + ", " + std::to_string(1 + g % 900) + "\n";
    return text;
}

uint32_t points_of(const std::string& list) {
    const size_t at = list.find("POINTS total : ");
    // 15 is the length of "POINTS total : ", so the number is read right behind it. A text without
    // that header counts as 0 points.
    return at == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(list.c_str() + at + 15, nullptr, 10));
}

// A test opens and closes the camera many times on the same store file. The file carries the flash
// from one simulated camera to the next, and between parent and child, so each side has to close
// before the other one opens.
class PowerCut : public usbtest::UsbSimTest {
  protected:
    void SetUp() override {
        UsbSimTest::SetUp();
        tqsim::set_fast_timeouts(true);
    }
    void TearDown() override {
        close();
        UsbSimTest::TearDown();
    }
    // The file-backed KD2C, opened, carrying the kb table with an ICX sensor.
    void open(const std::string& path) {
        Usb30CameraConfig config = Usb30CameraConfig::kd2c(kSerial);
        config.info.hardware = 0x274u << 20;
        config.store_file = path;
        std::string error;
        // The simulated camera has to be there before kvInitialize, which looks for it by its
        // serial.
        dev_ = Usb30Camera::add(config, &usb30_, &error);
        ASSERT_GE(dev_, 0) << error;
        ASSERT_EQ(kvInitialize(nullptr, kSerial, &h_), 0);
        _DEVICE* d = static_cast<_DEVICE*>(h_);
        _CAMERA* c = d->camera;
        // The family table, sensor name and mode limits are put in by hand over what the open
        // found. The saver's values stay inside these limits: gains run from 0 to 39 and Vsub from
        // 0.5 to 29.5.
        kb_InitFtbl(d, c);
        c->iModelFamily = kFamilyKB;
        c->bTimingText = 1;
        strcpy(c->Sensor, "ICX-274");
        c->ModeCnt = 3;
        c->MinGain = 0;
        c->MaxGain = 40;
        c->MinVsub = 0;
        c->MaxVsub = 30;
        for (int i = 0; i < 3; ++i)
            c->modes[i].DOTune = 1;
    }
    // May be called again when already closed, since TearDown calls it after the test's own calls.
    // The handle is closed first, while the simulated camera is still there.
    void close() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
        if (dev_ >= 0) tqsim::remove(dev_);
        dev_ = -1;
        usb30_.reset(); // lets the file go
    }
    _CAMERA* camera() const { return static_cast<_DEVICE*>(h_)->camera; }

    int dev_ = -1;
    std::shared_ptr<Usb30Camera> usb30_;
    void* h_ = nullptr;
};

// The saver, run by the test below as a child process: saves generations of both files, printing each
// save's text before it and a mark after a 0 result.
TEST_F(PowerCut, Saver) {
    const char* path = getenv(kSaverVariable);
    if (!path) {
        GTEST_SKIP() << "runs as the child of FilesAreWholeAfterEveryCut";
    }
    // The parent passes the generation to go on from, so that a later saver does not write the
    // texts of an earlier one again.
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", 1), start = env_number("TQ_POWERCUT_START", 0);
    open(path);
    for (uint64_t g = start; g < start + kGenerations; ++g) {
        for (int i = 0; i < 3; ++i) {
            camera()->modes[i].Gain[0] = static_cast<double>((g * 3 + i) % 40);
            camera()->modes[i].Vsub[0] = static_cast<double>((g + i) % 30) + 0.5;
        }
        // The buffer is filled with zeros, so that what hex() receives ends with a NUL.
        std::vector<char> text(0xA0000, '\0');
        kb_CreateProfile(static_cast<_DEVICE*>(h_), camera(), text.data());
        // std::endl flushes the line before the save begins. A kill during the save would
        // otherwise lose the text, and the parent could not tell what was in flight.
        std::cout << "text " << g << " profile " << hex(text.data()) << std::endl;
        // A kill between a finished save and this mark leaves the new file on the flash with no
        // mark for it. The parent allows for that by also accepting the text in flight.
        if (kvSaveCameraProfile(h_) == 0) std::cout << "mark " << g << " profile" << std::endl;

        ASSERT_EQ(kvParseBadPixelsList(h_, list_text(seed, g).c_str(), &camera()->badPixels, 0), 0);
        const tBadPixelRecords own = bad_pixel_records(camera(), camera_local_of(camera()), nullptr);
        // The buffer is sized from the camera's own record count, so the records have to be
        // counted after the list is parsed and before its text is made.
        std::vector<char> list(bpl_text_capacity(own.count), '\0');
        char sensor[] = "ICX-274";
        kb_CreateBadPixelsList(camera(), list.data(), sensor, kSerial);
        std::cout << "text " << g << " list " << hex(list.data()) << std::endl;
        if (kvSaveBadPixelsList(h_) == 0) std::cout << "mark " << g << " list" << std::endl;
    }
}

TEST_F(PowerCut, FilesAreWholeAfterEveryCut) {
    if (getenv(kSaverVariable)) {
        GTEST_SKIP();
    }
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", static_cast<uint64_t>(time(nullptr)) % 1000000);
    const uint64_t rounds = env_number("TQ_POWERCUT_ROUNDS", 4);
    std::cout << "power-cut seed " << seed << " (TQ_POWERCUT_SEED=" << seed << " replays)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    const std::string path = dir_ + "/kd2c.flash";
    written_.push_back("kd2c.flash");
    written_.push_back("kd2c.flash.eeprom");
    // The volume is formatted once, with no saver running. close() then releases the file so that
    // the first child can open it.
    open(path);
    ASSERT_EQ(kvfsInit(h_), 0);
    ASSERT_EQ(kvfsFormat("kvf1"), 0);
    ASSERT_EQ(kvfsClose(), 0);
    close();

    // Every kill point is drawn from this one generator, so the same seed gives the same series of
    // cuts.
    std::mt19937_64 rng(seed);
    // An empty optional means that no file of that kind is expected yet.
    std::map<std::string, std::optional<std::string>> stored; // what the flash holds, by kind
    uint64_t generation = 0;
    int cuts = 0, marks = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // A cut somewhere in the saver's run: its saves store some 10 KB to 100 KB per generation.
        const uint64_t kill_after = rng() % (kGenerations * 40000ull);
        // The child is this same program, limited to the saver test. Its limit is between 0 and
        // 199999 bytes, so a cut may come before the first save ends, in the middle of a later
        // one, or not at all.
        tqtest::Child saver("/proc/self/exe", {"--gtest_filter=PowerCut.Saver"},
                            {std::string(kSaverVariable) + "=" + path, "TQ_POWERCUT_SEED=" + std::to_string(seed),
                             "TQ_POWERCUT_START=" + std::to_string(generation),
                             "TQSIM_KILL_AFTER_BYTES=" + std::to_string(kill_after), child_resources()});
        ASSERT_TRUE(saver.started());
        std::map<std::string, std::optional<std::string>> in_flight;
        std::string line;
        // Reading goes on until read_line returns an empty string. Lines that gtest itself prints
        // begin with other words and are passed over.
        while (!(line = saver.read_line()).empty()) {
            std::istringstream in(line);
            std::string word, kind;
            uint64_t g = 0;
            in >> word >> g >> kind;
            if (word == "text") {
                std::string data;
                in >> data;
                in_flight[kind] = unhex(data);
                // Moves on as soon as a text is seen, even if its save is then cut. After a cut in
                // generation 7 the next saver starts at 8, so no text is used twice and an old
                // file cannot pass for a new one.
                generation = g + 1;
            } else if (word == "mark") {
                // The mark says that the save returned 0, so from here on only this text, or a
                // later one in flight, may be found.
                stored[kind] = in_flight[kind];
                in_flight.erase(kind);
                ++marks;
            }
        }
        // A saver that writes fewer bytes than its limit ends normally with 0 and is not counted
        // as cut.
        cuts += saver.wait() != 0;

        // The flash as the cut left it.
        open(path);
        ASSERT_EQ(kvfsInit(h_), 0);
        ASSERT_EQ(kvfsMount("kvf1"), 0) << "the volume mounts after the cut";
        std::vector<std::string> names;
        if (IFM_DIR* dir = IFM_Opendir("kvf1/*")) {
            while (IFM_DIRENT* e = IFM_Readdir(dir))
                names.push_back(e->name);
            IFM_Closedir(dir);
        }
        for (const std::string& name : names) {
            bool known = false;
            // Besides the two files themselves, only their ".new" copies may remain in the volume.
            for (const auto& [kind, file] : kFiles)
                known |= name == file || name == file + ".new";
            EXPECT_TRUE(known) << "an unexpected file " << name;
        }
        for (const auto& [kind, file] : kFiles) {
            std::optional<std::string> found;
            // The file under its own name decides. The ".new" copy is looked at only when that
            // name does not open.
            for (const std::string& name : {file, file + ".new"}) {
                IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_RDONLY, 0);
                if (!f) continue;
                IFM_STAT st{};
                ASSERT_EQ(IFM_Fstat(f, &st), 0);
                std::string data(st.size, '\0');
                EXPECT_EQ(IFM_Read(f, data.data(), st.size), static_cast<int>(st.size));
                IFM_Close(f);
                found = data;
                break;
            }
            // Compares optionals, so finding no file is right when none was stored before. A
            // partial or mixed file equals neither text and fails.
            const bool as_before = found == stored[kind];
            const bool as_in_flight = in_flight.count(kind) && found == in_flight[kind];
            EXPECT_TRUE(as_before || as_in_flight)
                << kind << ": " << (found ? std::to_string(found->size()) + " bytes" : "no file") << ", not the last "
                << "completed save (" << (stored[kind] ? std::to_string(stored[kind]->size()) : "none") << ") or the "
                << "one in flight";
            // The next round starts from what is really there, which may be a save that finished
            // but was cut before its mark.
            stored[kind] = found;
        }
        EXPECT_EQ(kvfsUnmount("kvf1"), 0);
        EXPECT_EQ(kvfsClose(), 0);
        // After the bytes, the library's own reading is checked: applying the profile must return
        // 0 whether or not one was found, and the list must have as many points as the stored
        // header says, or 0 without a list.
        EXPECT_EQ(kvApplyCameraProfile(h_), 0);
        BADPIXELSTATISTICS* list = nullptr;
        ASSERT_EQ(kvGetBadPixelsList(h_, &list), 0);
        EXPECT_EQ(list->points_total, stored["list"] ? points_of(*stored["list"]) : 0u);
        close();
        // Stops here because a further saver would overwrite the flash that failed.
        if (HasFailure()) break;
    }
    RecordProperty("cuts", cuts);
    std::cout << "saves completed " << marks << ", saver runs cut " << cuts << " of " << rounds << std::endl;
    EXPECT_GT(marks, 0) << "no save completed: nothing was tested";
}

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// The EEPROM list of generation g: 4 to 40 points.
Points eeprom_points(uint64_t seed, uint64_t g) {
    std::mt19937_64 rng(seed * 7919 + g);
    // The size is 4 plus 0 to 36. The coordinates below stay under 4096 and 2048, so they fit the
    // 12 and 11 bits of a stored entry.
    Points points(4 + rng() % 37);
    for (auto& [x, y] : points) {
        x = static_cast<uint32_t>(rng() % 4096);
        y = static_cast<uint32_t>(rng() % 2048);
    }
    return points;
}

// Gives "5,7;9,11;" for two points, without spaces, so that the parent reads the whole list as one
// word.
std::string encode(const Points& points) {
    std::string s;
    for (const auto& [x, y] : points)
        s += std::to_string(x) + "," + std::to_string(y) + ";";
    return s;
}

Points decode(const std::string& s) {
    Points points;
    std::istringstream in(s);
    std::string item;
    // std::stoul stops at the comma, so "5,7" gives 5 for x, and the part behind the comma gives 7
    // for y.
    while (std::getline(in, item, ';'))
        if (!item.empty()) points.emplace_back(std::stoul(item), std::stoul(item.substr(item.find(',') + 1)));
    return points;
}

// The list as the EEPROM file holds it: the count at 256, then 23-bit entries.
Points eeprom_list(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Points points;
    // A file too short to hold the count, or one that cannot be opened, reads as an empty list.
    if (image.size() < 258) return points;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(image[256 + i]); };
    // The high byte comes first: 0x01 0x02 means 258 entries.
    const uint32_t count = byte(0) << 8 | byte(1);
    // Reads n bits from bit position at, highest bit first, skipping the 2 count bytes. Bit 23,
    // the first of the second entry, is the lowest bit of the third entry byte.
    auto bits = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at)
            v = v << 1 | (byte(2 + at / 8) >> (7 - at % 8) & 1);
        return v;
    };
    // The second condition keeps the reads inside the image when the count promises more entries
    // than the file holds. Entry 0 needs at least 5 bytes from offset 256: 2 for the count and 3
    // for its 23 bits.
    for (uint32_t i = 0; i < count && 2 + (i + 1) * 23 / 8 < image.size() - 256; ++i)
        points.emplace_back(bits(i * 23, 12), bits(i * 23 + 12, 11));
    return points;
}

class EepromPowerCut : public usbtest::UsbSimTest {
  protected:
    void TearDown() override {
        close();
        UsbSimTest::TearDown();
    }
    void open(const std::string& path) {
        Usb20CameraConfig config = Usb20CameraConfig::ready(3);
        config.store_file = path;
        std::string error;
        dev_ = Usb20Camera::add(config, &usb20_, &error);
        ASSERT_GE(dev_, 0) << error;
        ASSERT_EQ(kvInitialize(nullptr, kKf9pSerial, &h_), 0);
        _DEVICE* d = static_cast<_DEVICE*>(h_);
        // Installs the whole kb table and then replaces a single entry, so that
        // kvSaveBadPixelsList goes to the kf save, which writes to the EEPROM.
        kb_InitFtbl(d, d->camera);
        family_table(d)->SaveBadPixelsList = kf_SaveBadPixelsList;
        d->camera->iModelFamily = kFamilyKF;
    }
    void close() {
        if (h_) {
            EXPECT_EQ(kvUninitialize(h_), 0);
        }
        h_ = nullptr;
        if (dev_ >= 0) tqsim::remove(dev_);
        dev_ = -1;
        usb20_.reset();
    }
    int dev_ = -1;
    std::shared_ptr<Usb20Camera> usb20_;
    void* h_ = nullptr;
};

TEST_F(EepromPowerCut, Saver) {
    const char* path = getenv(kEepromSaverVariable);
    if (!path) {
        GTEST_SKIP() << "runs as the child of ListIsThePreviousNoneOrTheNew";
    }
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", 1), start = env_number("TQ_POWERCUT_START", 0);
    open(path);
    for (uint64_t g = start; g < start + kGenerations; ++g) {
        const Points points = eeprom_points(seed, g);
        std::vector<BADPIXEL> records;
        for (const auto& [x, y] : points)
            records.push_back(BADPIXEL{BP_DARK | BP_CORRECT, x, y, 0, {}, {}});
        BADPIXELSTATISTICS list{};
        list.points_total = list.record_count = static_cast<uint32_t>(records.size());
        // The list only points at the vector's memory, so records has to stay alive and unchanged
        // until the save below is done.
        list.records = records.data();
        ASSERT_EQ(kvSetBadPixelsList(h_, &list), 0);
        std::cout << "text " << g << " eeprom " << encode(points) << std::endl;
        if (kvSaveBadPixelsList(h_) == 0) std::cout << "mark " << g << " eeprom" << std::endl;
    }
}

TEST_F(EepromPowerCut, ListIsThePreviousNoneOrTheNew) {
    if (getenv(kEepromSaverVariable)) {
        GTEST_SKIP();
    }
    const uint64_t seed = env_number("TQ_POWERCUT_SEED", static_cast<uint64_t>(time(nullptr)) % 1000000);
    // Twice as many rounds as in the flash test, so 8 by default.
    const uint64_t rounds = env_number("TQ_POWERCUT_ROUNDS", 4) * 2;
    std::cout << "power-cut seed " << seed << " (TQ_POWERCUT_SEED=" << seed << " replays)" << std::endl;
    const std::string path = dir_ + "/kf9p.eeprom";
    written_.push_back("kf9p.eeprom");
    // A saver cut off mid-write leaves the camera's context in /dev/shm (and may leave its lock file), and nothing
    // here opens the camera after the last cut: a last open takes both over, and its close removes them.
    struct AtEnd {
        // The work sits in a destructor so that it also runs when an ASSERT leaves the test early.
        // It is declared after path, which it uses, and is therefore destroyed before it.
        std::function<void()> run;
        ~AtEnd() { run(); }
    } take_over{[&] {
        open(path);
        close();
    }};
    std::mt19937_64 rng(seed);
    // The camera's EEPROM starts without a list.
    open(path);
    // These two zero bytes are the count that eeprom_list reads at offset 256, so the first round
    // starts from a list known to be empty.
    const uint8_t none[2] = {0, 0};
    std::string error;
    ASSERT_TRUE(usb20_->eeprom_part().write(0x51, 0, none, 2, &error)) << error;
    close();
    Points stored = eeprom_list(path);
    ASSERT_TRUE(stored.empty());
    uint64_t generation = 0;
    int cuts = 0, marks = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // Each save stores 4 count bytes and up to 115 entry bytes.
        const uint64_t kill_after = rng() % (kGenerations * 70ull);
        // The limit is 0 to 349 bytes. A list of 40 points takes 920 bits, or 115 bytes, plus 4
        // for the count, while one of 4 points takes only 16 in all. A run of short lists can
        // therefore end without a cut.
        tqtest::Child saver("/proc/self/exe", {"--gtest_filter=EepromPowerCut.Saver"},
                            {std::string(kEepromSaverVariable) + "=" + path, "TQ_POWERCUT_SEED=" + std::to_string(seed),
                             "TQ_POWERCUT_START=" + std::to_string(generation),
                             "TQSIM_KILL_AFTER_BYTES=" + std::to_string(kill_after), child_resources()});
        ASSERT_TRUE(saver.started());
        std::optional<Points> in_flight;
        std::string line;
        while (!(line = saver.read_line()).empty()) {
            std::istringstream in(line);
            std::string word, kind, data;
            uint64_t g = 0;
            in >> word >> g >> kind >> data;
            if (word == "text") {
                in_flight = decode(data);
                generation = g + 1;
            } else if (word == "mark") {
                // in_flight holds a value here because the saver prints each text before its mark.
                stored = *in_flight;
                in_flight.reset();
                ++marks;
            }
        }
        cuts += saver.wait() != 0;
        // Reads the store file directly, without opening the camera in between, so that the check
        // sees just what the cut left.
        const Points found = eeprom_list(path);
        // A cut between the two bytes of a count of 256 or more could shorten a list; these lists never
        // reach it, so the list is one of the three whole.
        const bool ok = found == stored || found.empty() || (in_flight && found == *in_flight);
        EXPECT_TRUE(ok) << found.size() << " points found; before " << stored.size() << ", in flight "
                        << (in_flight ? std::to_string(in_flight->size()) : "none");
        // The list found becomes the previous one, even when it is empty, so a cut that left no
        // list does not fail the next round.
        stored = found;
        if (HasFailure()) break;
    }
    std::cout << "saves completed " << marks << ", saver runs cut " << cuts << " of " << rounds << std::endl;
    EXPECT_GT(marks, 0) << "no save completed: nothing was tested";
}

} // namespace
