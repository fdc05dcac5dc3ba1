// Damaged copies of kv282.tm in the Resources folder, a few of each kind of value the reader takes: each is refused
// at the open with its code and a log line naming the row (or the key), or opens and gives a frame of the mode it
// describes, equal to the stream source's picture, processed into a bitmap of the mode's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb_mode.h"
#include "ccd/kv.h"
#include "ccd/kv_fake_tg.h"
#include "ccd/kv_stream.h"
#include "ccd/kv_stream_source.h"
#include "core/context.h"
#include "platform/model_code.h"
#include "support/capture_stderr.h"
#include "support/damaged_text.h"
#include "support/status_thread_wait.h"
#include "transport/qlets.h"

namespace kvdamaged {
namespace {

using kbfake::device;

using Case = tqtest::DamagedText;

// Each row replaces the second string with the third in the shipped text; a null third string cuts
// the text off instead. Code 0 means the text opens, and the trailing numbers then choose the mode
// to run and, in some rows, a mode that must be refused. The log texts carry derived numbers, so
// they depend on the shipped values. With Horigin 60 the offset is 60 + 8 + 16 = 84 pixels, or 42
// processed columns, and 42 + 1280 = 1322 passes 2624 / 2 = 1312.
const Case kCases[] = {
    // Divisors and counts.
    {"FieldsZero", "-Fields=2", "-Fields=0", 11, "row 13 \"-Fields=0\": a frame is read in one or two fields"},
    {"FieldsAllOnes", "-Fields=2", "-Fields=99999", 11,
     "row 13 \"-Fields=99999\": a frame is read in one or two fields"},
    {"VtotalPastTheFrame", "-Vtotal=980", "-Vtotal=99999", 11,
     "row 12 \"-Vtotal=99999\": a frame of 2624 x 99999 lines x 2 fields passes the 16777216 samples a frame holds"},
    {"HtotalNoMultipleOf64", "-Htotal=2624", "-Htotal=2600", 11,
     "row 8 \"-Htotal=2600\": the line length must be a positive multiple of 64 pixels"},
    {"HtotalKeyLeftOut", "-Htotal=2624\n", "", 24, "kv timing text: a key is missing"},
    // Origins and sizes past the frame.
    {"HoriginPastTheLine", "-Horigin=10", "-Horigin=99999", 11,
     "row 17 \"-Horigin=99999\": an offset of 0 to 2624 expected"},
    {"HdummyPastTheLine", "-Hdummy=8", "-Hdummy=99999", 11, "row 9 \"-Hdummy=99999\": an offset of 0 to 2624 expected"},
    {"VoriginPastTheField", "-Vorigin=10", "-Vorigin=99999", 11,
     "row 18 \"-Vorigin=99999\": an offset of 0 to 980 expected"},
    {"HrecordPastTheLine", "-Hrecord=2560", "-Hrecord=99999", 11,
     "row 15 \"-Hrecord=99999\": the active width must be 1 to Htotal (2624) pixels"},
    {"BordersAndWidthPastTheLine", "-Horigin=10", "-Horigin=60", 11,
     "mode 0: 1280 columns from column 42 pass the 1312 columns of its processed frame (Horigin + Hdummy + "
     "HblackRight = 84, Hrecord 2560, Htotal 2624)"},
    {"VrecordAndOriginPastTheFrame", "-Vorigin=10", "-Vorigin=30", 11,
     "mode 0: 960 lines from line 30 pass the 980 lines of its frame (Vorigin 30, Vrecord 960, Vtotal 980, Fields 2)"},
    {"HrecordZero", "-Hrecord=2560", "-Hrecord=0", 11,
     "row 15 \"-Hrecord=0\": the active width must be 1 to Htotal (2624) pixels"},
    // Selectors and codes.
    {"DefGainPastTheAfe", "-DefGain=100", "-DefGain=99999", 11,
     "row 21 \"-DefGain=99999\": an AFE gain code of 0 to 1023 expected"},
    // Sequences: a name every mode runs, a name one mode runs, ticks, pattern words.
    {"SequenceEveryModeRunsRenamed", "/H1US 2 24", "/H1USX 2 24", 11,
     "sequence H1US: missing, and every mode's program runs it"},
    {"SequenceWithoutTicks", "/RD1 14 2950", "/RD1 14 0", 11,
     "row 25 \"/RD1 14 0\": a sequence of 1 to 4096 ticks expected (a pattern word's tick has 12 bits)"},
    {"SequenceTicksPastTheWords", "/RP2P 28 1475", "/RP2P 28 99999", 11,
     "row 28 \"/RP2P 28 99999\": a sequence of 1 to 4096 ticks expected (a pattern word's tick has 12 bits)"},
    {"PatternWordPast20Bits", ".01000 FFFFF", ".FFFFFFFF FFFFF", 11,
     "row 62 \".FFFFFFFF FFFFF\": a pattern word of more than 20 bits"},
    {"SequenceOneModeRunsRenamed", "/RD4 38 2950", "/RD4X 38 2950", 0, nullptr, 1, 5},
    // Truncations: before the sequences every mode runs, and within the readouts of the binned modes.
    {"TruncatedInTheSequences", "/SWP1 12 1475", nullptr, 11,
     "sequence H1US: missing, and every mode's program runs it"},
    {"TruncatedInTheReadouts", "/RD3 30 2950", nullptr, 0, nullptr, 1, 4},
    // A one-field sensor: the interlaced modes' lines no longer fit their frames.
    {"OneFieldSensor", "-Fields=2", "-Fields=1", 11,
     "mode 0: 960 lines from line 5 pass the 490 lines of its frame (Vorigin 10, Vrecord 960, Vtotal 980, Fields 1)"},
    // Values the family takes: other borders, bad-pixel offsets (a list's pixels outside the frame are not used).
    {"OtherBorders", "-HblackRight=16", "-HblackRight=4", 0, nullptr, 1},
    {"BadPixelOffsetsAnywhere", "-BPL_Xoff=0", "-BPL_Xoff=99999", 0, nullptr, 0},
};

// Binary mode keeps the bytes as they are, which matters to rows that match a line end, such as
// "-Htotal=2624\n". A file that does not open gives an empty string here.
std::string shipped() {
    std::ifstream in(TQ_KV282_TEXT, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives a 12-bit sample that depends on the column and the field alone. Within a line of 2624
// pixels no two columns share a value, because 5 is odd and the values repeat only after 4096
// columns, so a misplaced column shows. Column 2623 gives 13115 % 4096 = 827 in field 0 and 2327
// in field 1.
uint16_t sample_at(uint32_t x, uint32_t parity) {
    return static_cast<uint16_t>((x * 5 + parity * 1500) % 4096);
}

class KvDamagedText : public kbfake::TextCamera, public ::testing::WithParamInterface<Case> {
  protected:
    // Opens the camera only; the damaged text goes in later, through bring_up in the test body.
    void SetUp() override { open(model_code("KV82"), "kv282.tm", kvfake::enable); }
    // Counts the packet-header templates written so far, for either half. The test compares two
    // counts to notice a new upload, and takes the device lock because the status thread writes to
    // the same list.
    int header_writes() {
        std::lock_guard hold(kbfake::device_lock());
        int n = 0;
        for (const auto& w : kvfake::writes())
            n += w.address == kKvHeaderLower || w.address == kKvHeaderUpper;
        return n;
    }
    // Walks the writes from the newest back to the first header template and reads the top bit of
    // its byte 6, set for the upper half. With no template at all it also answers false, so call
    // it only after a header write has been seen.
    bool upper_half_named() {
        std::lock_guard hold(kbfake::device_lock());
        for (auto w = kvfake::writes().rbegin(); w != kvfake::writes().rend(); ++w)
            if (w->address == kKvHeaderLower || w->address == kKvHeaderUpper) return (w->data[6] & 0x80) != 0;
        return false;
    }
};

TEST_P(KvDamagedText, IsRefusedAtTheOpenOrGivesAFrameOfItsMode) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "what one thread's open and frame give: the plain and ASan passes check it";
#endif
    const Case& c = GetParam();
    // Damages a fresh copy for each case, so cases do not affect each other.
    const std::string text = tqtest::damaged(shipped(), c.from, c.to);
    // Without this check, a row that no longer matches the shipped file would fail later for a
    // misleading reason.
    ASSERT_FALSE(text.empty()) << "the case's row is not in the shipped text";
    std::string log;
    ASSERT_EQ(bring_up(text, &log), c.code) << log;
    if (c.code != 0) {
        // A refused text must also leave the camera marked as not brought up.
        EXPECT_EQ(camera()->bHardwareInitialised, 0);
        // Only code 11 lines carry the prefix; the missing key, code 24, is logged without it.
        const std::string line = std::string(c.code == 11 ? "Timing text refused: " : "") + c.log;
        EXPECT_NE(log.find(line), std::string::npos) << "log: " << log;
        return;
    }
    EXPECT_EQ(log.find("Timing text refused"), std::string::npos) << log;
    // A negative refused_mode means no mode is refused. Otherwise the text opens although a
    // sequence is gone, and the refusal comes only when the mode that runs it is requested.
    if (c.refused_mode >= 0) {
        tqtest::CaptureStderr quiet;
        EXPECT_EQ(kvSetMode(handle_, 20000, static_cast<uint32_t>(c.refused_mode), 0, 0, 0, 0), KV_ERR_INVALID_ARG);
    }

    // The mode's frame from the stream source: whole, the source's picture in every sample.
    kvsource::install(static_cast<_DEVICE*>(handle_));
    // Taken before the mode request, so that templates already written during bring-up are not
    // mistaken for this mode's upload.
    const int uploads = header_writes();
    ASSERT_EQ(kvSetMode(handle_, 20000, c.mode, 0, 0, 0, 0), 0);
    // kvSetMode returns before the program is in the camera; the status thread uploads it later.
    ASSERT_TRUE(tqtest::eventually([&] { return header_writes() > uploads; }));
    const bool upper = upper_half_named();
    tKVBLOCK b;
    {
        // The status thread uploads under this mutex, so holding it means the upload is finished
        // and the block is whole. The block is copied, and the rest of the test needs no lock.
        ModeLock lock(static_cast<_DEVICE*>(handle_), camera(), 5000, "", 5);
        ASSERT_TRUE(lock.held());
        b = camera()->kv.KvBlock[upper ? 1 : 0];
    }
    KVMODE d{};
    ASSERT_EQ(kvGetModeDescriptor(handle_, c.mode, &d), 0);
    ASSERT_EQ(b.fieldCount, d.dwFields);
    ASSERT_EQ(kvStartAcquisition(handle_), 0);
    const uint32_t F = b.fieldCount, W = b.lineLength;
    // The field number doubles as the parity, which works because a frame has one or two fields.
    // Each field is pushed, waited for, acquired and merged before the next one is served.
    for (uint16_t number = 0; number < F; ++number) {
        std::vector<uint16_t> image(size_t{W} * b.fieldLines);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = sample_at(static_cast<uint32_t>(i % W), number);
        kbfake::stream().push(kvsource::cut(kvsource::field_packets(image, number, upper)));
        ASSERT_EQ(kvWaitForField(handle_, 5000), 0);
        FLD* f = nullptr;
        ASSERT_EQ(kvAcquireField(handle_, &f), 0);
        ASSERT_EQ(kvUpdateFrame(handle_, f), 0);
    }
    // The frame counts as complete only once all F fields are merged.
    ASSERT_EQ(kvIsFrameComplete(handle_), 1);
    KVGETFRAMEEX frame{};
    ASSERT_EQ(kvRetrieveFrameEx(handle_, &frame), 0);
    ASSERT_EQ(frame.dwLines, b.fieldLines * F);
    ASSERT_NE(frame.pData, nullptr);
    auto parity = [&](uint32_t y) { return F == 1 ? 0u : b.readout == 3 ? (y / 2) % 2 : y % 2; };
    for (uint32_t y = 0; y < frame.dwLines; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // A raw line holds the even columns in its left half and the odd ones in its right
            // half. With W = 2624, column 4 is at index 2 and column 5 at 1312 + 2 = 1314.
            const uint16_t v = frame.pData[size_t{y} * W + (x % 2 ? W / 2 : 0) + x / 2];
            ASSERT_EQ(v, sample_at(x, parity(y))) << "x " << x << " y " << y;
        }
    ASSERT_EQ(kvProcessFrame(handle_), 0);
    KVGETBITMAP bm{};
    const KVGETBITMAPOPT options{0, 0, 0, 1};
    ASSERT_EQ(kvRetrieveBitmapAdv(handle_, &bm, &options), 0);
    // The bitmap must match the size the mode descriptor promises, not the raw frame's, which
    // still includes the borders.
    EXPECT_EQ(bm.dwWidth, d.dwCx);
    EXPECT_EQ(bm.dwHeight, d.dwCy);
    EXPECT_EQ(kvFreeBitmap(handle_, &bm.pData), 0);
}

// The case names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(EachKindOfValue, KvDamagedText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kvdamaged
