// kl cooler tuning: the copy and offset readers, the INI file over the camera's flash copy, and the copy
// written once by a bring-up with the INI file, on the fake kb camera with a NOR flash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ccd/kb_fake_device.h"
#include "ccd/kl.h"
#include "flashfs/ifm.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "tqcam/kvfs.h"

namespace {

using kbfake::device;
using kbfake::KbCamera;
using Words = std::array<uint16_t, kPidWords>;
using Offsets = std::array<double, kKlTemperatures>;

using kbfake::kCooledKlSerial;
// The copy's file name is the camera serial as eight hex digits, 0x00A10061, on the volume "kvf1".
constexpr const char* kCopy = "kvf1/00A10061.tng";

Words defaults() {
    Words w;
    memcpy(w.data(), kDefaultPid, sizeof kDefaultPid);
    return w;
}
// Each pair is a word index and its new value. Words 0 to 10 are the LC_ rows and 11 to 21 the LH_
// rows.
Words defaults_with(std::initializer_list<std::pair<int, uint16_t>> changes) {
    Words w = defaults();
    for (auto [i, v] : changes)
        w[i] = v;
    return w;
}

// ---- The readers --------------------------------------------------------------------------------

TEST(KlTuningText, RowsSetTheirOwnWordsAndOffsets) {
    struct Case {
        std::string text;
        Words words;
        Offsets offsets;
    };
    const Offsets zero{};
    // Values keep their low 16 bits: 70000 becomes 4464 and -1 becomes 65535. An empty or
    // non-numeric value leaves the default, as does LC_FMAX, which is no key of this text: word 10
    // is LC_TMAX here. A TADJ row stops at the first thing that is no number, so the 3 after x is
    // dropped, while nan is stored as 0 and the row goes on. In the long row, 7 characters of key
    // and 248 spaces fill the 255, so 2500 is lost.
    const Case cases[] = {
        {"LH_TMAX=1500\n", defaults_with({{21, 1500}}), zero},
        {"LC_TMAX0=7\nLC_TMAX=8\r\nLH_TTP=70000\n", defaults_with({{5, 7}, {10, 8}, {11, 70000 & 0xFFFF}}), zero},
        {"  LC_TKD=-1\n\nunknown=5\nLC_FMAX=9\nLC_TTP=\nLC_TKI=abc\n", defaults_with({{4, 0xFFFF}}), zero},
        {"TADJ=0.1 -0.2 0 0 0 0 0 0.5\n", defaults(), {0.1, -0.2, 0, 0, 0, 0, 0, 0.5}},
        {"TADJ=0.25 x 3\nTADJ=nan 1\n", defaults(), {0, 1, 0, 0, 0, 0, 0, 0}},
        {"LC_TTP=" + std::string(250, ' ') + "2500\n", defaults(), zero}, // cut at 255 characters
        {"LC_TTP=2500", defaults_with({{0, 2500}}), zero},                // last row without LF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KlTuning t = kl_default_tuning();
        // The text as the flash holds it: no terminating NUL.
        std::vector<char> bytes(c.text.begin(), c.text.end());
        kl_ParseTuningText(bytes.data(), bytes.size(), &t);
        EXPECT_EQ(Words(std::to_array(t.pid)), c.words);
        for (int k = 0; k < kKlTemperatures; ++k)
            EXPECT_DOUBLE_EQ(t.offsets[k], c.offsets[k]) << k;
    }
}

TEST(KlTuningText, CopyTextReadsBackWhatItWasWrittenFrom) {
    KlTuning t = kl_default_tuning();
    const double offsets[8] = {0.1, -0.2, 0, 0, 0, 0, 0, 0.5};
    memcpy(t.offsets, offsets, sizeof offsets);
    t.pid[2] = 3000;
    t.pid[21] = 65535;
    const std::string text = kl_TuningText(t);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "TADJ=0.100000 -0.200000 0.000000 0.000000 0.000000 0.000000 0.000000 0.500000");
    EXPECT_NE(text.find("\nLC_TKP=3000\n"), std::string::npos);
    // Word 10 was not changed above: the text lists default words too, so it does not depend on
    // the reader's defaults.
    EXPECT_NE(text.find("\nLC_TMAX=1750\n"), std::string::npos);
    EXPECT_NE(text.find("\nLH_TMAX=65535\n"), std::string::npos);
    // Starts from zeros, not defaults, so a word left out of the text would show as 0.
    KlTuning back{};
    kl_ParseTuningText(text.data(), text.size(), &back);
    EXPECT_EQ(Words(std::to_array(back.pid)), Words(std::to_array(t.pid)));
    for (int k = 0; k < kKlTemperatures; ++k)
        EXPECT_DOUBLE_EQ(back.offsets[k], offsets[k]);
}

// ---- kl_SetCoolingParams ------------------------------------------------------------------------

class KlTuningFile : public KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        camera->dwModelCode = model_code("L112");
        camera->dwSerial = kCooledKlSerial;
        kbfake::attach_flash(h);
    }
    void TearDown() override {
        // A file handle left open by the code under test or by a helper fails the test here.
        EXPECT_EQ(ifm_live_handles(), 0u);
        KbCamera::TearDown();
    }
    // What the flash holds under `path`: its text, "<absent>", or "<unreadable>".
    std::string stored(const char* path = kCopy) {
        EXPECT_EQ(kvfsInit(h), 0);
        EXPECT_EQ(kvfsMount("kvf1"), 0);
        std::string out = "<absent>";
        if (IFM_FILE* f = IFM_Open(path, IFM_O_RDONLY, 0)) {
            IFM_STAT st{};
            // Stays in place if the file opens but its size cannot be read, which keeps that case
            // apart from an absent file and from an empty one, returned as "".
            out = "<unreadable>";
            if (IFM_Fstat(f, &st) == 0) {
                out.assign(st.size, '\0');
                if (st.size) {
                    EXPECT_EQ(IFM_Read(f, out.data(), st.size), static_cast<int>(st.size));
                }
            }
            IFM_Close(f);
        }
        kvfsUnmount("kvf1");
        kvfsClose();
        return out;
    }
    void store(const std::string& text, const char* path = kCopy) {
        ASSERT_EQ(kvfsInit(h), 0);
        ASSERT_EQ(kvfsMount("kvf1"), 0);
        IFM_FILE* f = IFM_Open(path, IFM_O_WRITE_NEW, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(IFM_Write(f, text.data(), static_cast<uint32_t>(text.size())), static_cast<int>(text.size()));
        EXPECT_EQ(IFM_Close(f), 0);
        EXPECT_EQ(kvfsUnmount("kvf1"), 0);
        EXPECT_EQ(kvfsClose(), 0);
    }
    // Fills the context with marker values, so an entry that the call left alone can be told from
    // one it wrote. loaded goes to 0 for the same reason.
    void preset(uint16_t word, double offset) {
        for (auto& w : camera->tuning.pid)
            w = word;
        for (auto& o : camera->tuning.offsets)
            o = offset;
        camera->tuning.loaded = 0;
    }
    Words words() const { return std::to_array(camera->tuning.pid); }
    Offsets offsets() const { return std::to_array(camera->tuning.offsets); }
    // No binding is left behind: this thread can bind and release the flash again.
    void expect_released() {
        EXPECT_EQ(kvfsInit(h), 0);
        EXPECT_EQ(kvfsClose(), 0);
    }
};

// Must stay above kIniBody, which is built from it: globals of one source file are initialized in
// the order they are written.
const std::string kSerialHex = "00A10061";
// An INI file for any camera: offsets, one model word, and per-serial words for this camera and another.
const std::string kIniBody = "[TADJ]\nTADJ_" + kSerialHex +
                             "=0.1 -0.2 0 0 0 0 0 0.5\n"
                             "[Camera]\nTKP=3000\nTKI=65537\nTKD=-1\n"
                             "[Camera_" +
                             kSerialHex +
                             "]\nTTP=2500\n"
                             "[Camera_00000001]\nTTP=1111\n"
                             "[Cooler_" +
                             kSerialHex + "]\nFMAX=1500\n";
// Where each word comes from: TTP 2500 from this serial's section, TKP, TKI and TKD from [Camera],
// with 65537 cut to 1 and -1 to 65535, and word 21 from the cooler's FMAX. The 1111 belongs to
// another serial and appears nowhere.
const Words kIniWords = defaults_with({{0, 2500}, {2, 3000}, {3, 1}, {4, 0xFFFF}, {21, 1500}});
const Offsets kIniOffsets{0.1, -0.2, 0, 0, 0, 0, 0, 0.5};
// The full copy in word order, holding the values after the cut to 16 bits. Words 10 and 21, FMAX
// in the INI file, are called TMAX here.
const std::string kIniCopy = "TADJ=0.100000 -0.200000 0.000000 0.000000 0.000000 0.000000 0.000000 0.500000\n"
                             "LC_TTP=2500\nLC_TKF=110\nLC_TKP=3000\nLC_TKI=1\nLC_TKD=65535\nLC_TMAX0=2047\n"
                             "LC_TMAX1=2047\nLC_FTP=3600\nLC_FKP=1000\nLC_FKF=86\nLC_TMAX=1750\n"
                             "LH_TTP=3000\nLH_TKF=90\nLH_TKP=2000\nLH_TKI=0\nLH_TKD=0\nLH_TMAX0=900\n"
                             "LH_TMAX1=1600\nLH_FTP=3600\nLH_FKP=1000\nLH_FKF=86\nLH_TMAX=1500\n";

// Any has serial number 0 and fits each camera, Own has this camera's serial in decimal (10551393
// is 0x00A10061), and Foreign has the next serial, in hex.
enum class Ini { None, Any, Own, Foreign };
enum class Copy { Absent, Present, Partial, Huge, Unreadable };
// Whether the flash can be used: a formatted volume, no flash chip at all, or a chip with no
// volume on it.
enum class Bracket { Works, NoFlash, Unformatted };

TEST_F(KlTuningFile, IniOverCopyOverDefaults) {
    const std::string present = "LH_TMAX=1500\n";
    // Begins with a valid row on purpose: if an oversized copy were read in part, word 0 would
    // become 1.
    const std::string huge = "LC_TTP=1\n" + std::string(70 * 1024, '#');
    const Offsets zero{};
    struct Case {
        Ini ini;
        Copy copy;
        Bracket bracket;
        int result;
        Words words;
        Offsets offsets;
        std::string copy_after; // "" when the flash is not looked at
    };
    const Words zeros{};
    // The result is 0 when the INI file or the copy supplied values, and 33 when neither did and
    // the defaults were loaded. It is 21 when the INI file belongs to another camera: then the
    // context stays as it was and no copy is written. With a usable INI file the copy is written
    // only where none exists, so an existing one stays as it is, even the oversized one.
    const Case cases[] = {
        {Ini::None, Copy::Absent, Bracket::Works, 33, defaults(), zero, "<absent>"},
        {Ini::None, Copy::Present, Bracket::Works, 0, defaults_with({{21, 1500}}), zero, present},
        {Ini::None, Copy::Partial, Bracket::Works, 0, defaults_with({{0, 2500}}), {0.25}, ""},
        {Ini::None, Copy::Huge, Bracket::Works, 33, defaults(), zero, ""},
        {Ini::None, Copy::Unreadable, Bracket::Works, 33, defaults(), zero, ""},
        {Ini::None, Copy::Absent, Bracket::NoFlash, 33, defaults(), zero, ""},
        {Ini::None, Copy::Absent, Bracket::Unformatted, 33, defaults(), zero, ""},
        {Ini::Any, Copy::Absent, Bracket::Works, 0, kIniWords, kIniOffsets, kIniCopy},
        {Ini::Own, Copy::Absent, Bracket::Works, 0, kIniWords, kIniOffsets, kIniCopy},
        {Ini::Any, Copy::Present, Bracket::Works, 0, kIniWords, kIniOffsets, present},
        {Ini::Any, Copy::Huge, Bracket::Works, 0, kIniWords, kIniOffsets, huge},
        {Ini::Any, Copy::Unreadable, Bracket::Works, 0, kIniWords, kIniOffsets, ""},
        {Ini::Any, Copy::Absent, Bracket::NoFlash, 0, kIniWords, kIniOffsets, ""},
        {Ini::Any, Copy::Absent, Bracket::Unformatted, 0, kIniWords, kIniOffsets, ""},
        {Ini::Foreign, Copy::Absent, Bracket::Works, 21, zeros, zero, "<absent>"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        // Each row needs a new flash, since an earlier row may have left a copy or replaced the
        // device.
        kbfake::attach_flash(h);
        preset(0, 0);
        files.clear();
        unlink((resources + "/L112.tng").c_str());
        if (c.ini == Ini::Any) write_resource("L112.tng", "[Settings]\nSerialNumber=0\n" + kIniBody);
        if (c.ini == Ini::Own) write_resource("L112.tng", "[Settings]\nSerialNumber=10551393\n" + kIniBody);
        if (c.ini == Ini::Foreign) write_resource("L112.tng", "[Settings]\nSerialNumber=0x00A10062\n" + kIniBody);
        if (c.copy == Copy::Present) store(present);
        if (c.copy == Copy::Partial) store("TADJ=0.25\nLC_TTP=2500");
        if (c.copy == Copy::Huge) store(huge);
        if (c.copy == Copy::Unreadable) {
            ASSERT_EQ(kvfsInit(h), 0);
            ASSERT_EQ(kvfsMount("kvf1"), 0);
            // A directory under the copy's name: the path exists but cannot be read as a file.
            EXPECT_EQ(IFM_Mkdir(kCopy, 0), 0);
            kvfsUnmount("kvf1");
            kvfsClose();
        }
        if (c.bracket == Bracket::Unformatted) {
            // A new flash without a volume replaces the one just attached, and the fake is
            // installed again to take it up.
            device().flash = std::make_shared<tqtest::NorFlash>(kbfake::kFlashSize, kbfake::kFlashSector);
            kbfake::install(h);
        }
        if (c.bracket == Bracket::NoFlash) {
            device().flash.reset();
            device().has_detect = false;
            kbfake::install(h);
            // The size in the context is cleared as well, so nothing there still speaks of a
            // flash.
            camera->flashSize = 0;
        }
        EXPECT_EQ(kl_SetCoolingParams(h, camera), c.result);
        EXPECT_EQ(words(), c.words);
        EXPECT_EQ(offsets(), c.offsets);
        // Defaults count as loaded too, so only the foreign INI file leaves the flag at 0.
        EXPECT_EQ(camera->tuning.loaded, c.result == 21 ? 0 : 1);
        // The bracket can be opened again only where there is a volume, so the other rows skip
        // these checks.
        if (c.bracket == Bracket::Works) {
            expect_released();
            if (!c.copy_after.empty()) {
                EXPECT_EQ(stored(), c.copy_after);
            }
        }
        // Undoes the NoFlash setting for the next row.
        device().has_detect = true;
    }
}

TEST_F(KlTuningFile, IniValuesOverTheContext) {
    struct Case {
        std::string ini;
        Words words;
        Offsets offsets;
    };
    const Offsets kept{9, 9, 9, 9, 9, 9, 9, 9};
    const std::string tadj = "[TADJ]\nTADJ_" + kSerialHex + "=";
    // Words start from the defaults and not from the context, so the preset 0 survives nowhere.
    // Offsets change only as far as the TADJ value reaches: "0.1abc" sets the first and leaves the
    // other seven at 9. A value that starts with no number clears all eight, inf is stored as 0,
    // and numbers past the eighth are ignored.
    const Case cases[] = {
        // No TADJ key: offsets as they were; one model word; the cooler side all defaults.
        {"[Settings]\nSerialNumber=0\n[Camera]\nTKP=3000\n", defaults_with({{2, 3000}}), kept},
        {tadj + "0.1abc\n", defaults(), {0.1, 9, 9, 9, 9, 9, 9, 9}},
        {tadj + "letters\n", defaults(), {}},
        {tadj + "1 2 3 4 5 6 7 8 9 10\n", defaults(), {1, 2, 3, 4, 5, 6, 7, 8}},
        {tadj + "inf 2\n", defaults(), {0, 2, 9, 9, 9, 9, 9, 9}},
        // Cut at 255 characters: "23456" ends as "23".
        {tadj + "1" + std::string(252, ' ') + "23456\n", defaults(), {1, 23, 9, 9, 9, 9, 9, 9}},
        {"[Cooler]\nFMAX=70000\n[Camera]\nTMAX0=-2\n", defaults_with({{21, 70000 & 0xFFFF}, {5, 0xFFFE}}), kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // 0 and 9 differ from the default words and from the offsets written, so kept and replaced
        // entries can be told apart.
        preset(0, 9);
        write_resource("L112.tng", c.ini);
        EXPECT_EQ(kl_SetCoolingParams(h, camera), 0);
        EXPECT_EQ(words(), c.words);
        EXPECT_EQ(offsets(), c.offsets);
    }
}

TEST_F(KlTuningFile, CopyWrittenWithTheIniServesAHostWithout) {
    write_resource("L112.tng", "[Settings]\nSerialNumber=0\n" + kIniBody);
    ASSERT_EQ(kl_SetCoolingParams(h, camera), 0);
    unlink((resources + "/L112.tng").c_str());
    // Wipes what the first call loaded: with the INI file gone too, the expected values can come
    // only from the flash.
    preset(0, 0);
    EXPECT_EQ(kl_SetCoolingParams(h, camera), 0);
    EXPECT_EQ(words(), kIniWords);
    EXPECT_EQ(offsets(), kIniOffsets);
}

// The model's tuning file is read as the INI reads read config.ini: one that is no regular file (a FIFO, whose open
// waited for a writer; a link to /dev/zero, which fed the read without end) counts as absent, and the camera's copy
// serves.
TEST_F(KlTuningFile, ATuningFileThatIsNoFileLeavesTheCopy) {
    write_resource("L112.tng", "[Settings]\nSerialNumber=0\n" + kIniBody);
    // Stores the copy first, as it is the only usable source once the INI path is no regular file.
    ASSERT_EQ(kl_SetCoolingParams(h, camera), 0);
    const std::string ini = resources + "/L112.tng";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
        // mkfifo and symlink both fail if the name exists, so the regular file, and later the
        // FIFO, has to go first.
        unlink(ini.c_str());
        ASSERT_EQ(fifo ? mkfifo(ini.c_str(), 0600) : symlink("/dev/zero", ini.c_str()), 0);
        preset(0, 0);
        tqtest::CaptureStderr err;
        EXPECT_EQ(kl_SetCoolingParams(h, camera), 0);
        EXPECT_EQ(words(), kIniWords);
        EXPECT_EQ(offsets(), kIniOffsets);
    }
    // The link to an endless device is not left behind in the resource directory.
    unlink(ini.c_str());
}

// Fills "kvf1" with one file of `bytes` bytes (as many as fit when more are asked); the bytes written.
uint32_t fill(_DEVICE* h, uint32_t bytes) {
    EXPECT_EQ(kvfsInit(h), 0);
    EXPECT_EQ(kvfsMount("kvf1"), 0);
    IFM_FILE* filler = IFM_Open("kvf1/filler", IFM_O_WRITE_NEW, 0);
    EXPECT_NE(filler, nullptr);
    const std::string chunk(4096, 'x');
    uint32_t done = 0;
    // Halving the chunk down to 1 reaches the exact count: for 5000 bytes it writes 4096, 512,
    // 256, 128 and 8. On a full volume a write that falls short moves on to the next smaller size,
    // so the last gaps are used too.
    for (uint32_t size = 4096; size > 0; size /= 2)
        while (done + size <= bytes && IFM_Write(filler, chunk.data(), size) == static_cast<int>(size))
            done += size;
    EXPECT_EQ(IFM_Close(filler), 0);
    kvfsUnmount("kvf1");
    kvfsClose();
    return done;
}

TEST_F(KlTuningFile, FullVolumeDropsTheCopyAndTheNextBringUpWritesIt) {
    // This first pass only measures what the volume takes. The flash is then attached anew so that
    // the real filler starts from an empty volume.
    const uint32_t capacity = fill(h, UINT32_MAX);
    // A filler this size leaves the next file room for 256 bytes (the volume's layout is deterministic).
    kbfake::attach_flash(h);
    fill(h, capacity + 2544);
    write_resource("L112.tng", "[Settings]\nSerialNumber=0\n" + kIniBody);
    tqtest::CaptureStderr err;
    // The copy text has more than 300 characters and does not fit. The INI values are loaded all
    // the same, so the call still returns 0 and the trouble shows only on stderr.
    EXPECT_EQ(kl_SetCoolingParams(h, camera), 0) << "the copy is not the bring-up's concern";
    EXPECT_NE(err.text().find("removed"), std::string::npos);
    EXPECT_EQ(stored(), "<absent>") << "no cut copy is kept";

    ASSERT_EQ(kvfsInit(h), 0);
    ASSERT_EQ(kvfsMount("kvf1"), 0);
    // Frees the room again. As the cut copy was removed, the next call finds none and writes it in
    // full; a cut one left there would have counted as present and stayed.
    EXPECT_EQ(IFM_Unlink("kvf1/filler"), 0);
    kvfsUnmount("kvf1");
    kvfsClose();
    EXPECT_EQ(kl_SetCoolingParams(h, camera), 0);
    EXPECT_EQ(stored(), kIniCopy);
}

TEST_F(KlTuningFile, ModelsWithoutTuningReadNoFile) {
    const std::pair<const char*, uint32_t> models[] = {{"B274", model_code("B274")}, {"L215", model_code("L215")}};
    for (auto [model, code] : models) {
        SCOPED_TRACE(model);
        camera->dwModelCode = code;
        // A file that would set word 2 to 1 if it were read. The preset 7 found there afterwards
        // shows that it was not.
        write_resource(std::string(model) + ".tng", "[Camera]\nTKP=1\n");
        preset(7, 3);
        const uint64_t reads = device().flash->calls(tqtest::NorFlash::Op::Read);
        EXPECT_EQ(kl_SetCoolingParams(h, camera), 0);
        // An unchanged read count shows that the flash was not even looked at, which an unchanged
        // context alone would not prove.
        EXPECT_EQ(device().flash->calls(tqtest::NorFlash::Op::Read), reads);
        EXPECT_EQ(camera->tuning.pid[2], 7);
        EXPECT_EQ(camera->tuning.offsets[0], 3.0);
        // The call succeeds without setting loaded, since nothing was loaded. For such a model
        // kl_Cooler sends the context's words even with the flag at 0.
        EXPECT_EQ(camera->tuning.loaded, 0);
    }
}

} // namespace
