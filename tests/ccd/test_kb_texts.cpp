// The library's own timing texts: embedded form, a lint of their structure, their parse, and the
// virtual B274 brought up with its embedded text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb.h"
#include "ccd/kb_fake_device.h"
#include "ccd/timing_text_lint.h"
#include "core/context.h"
#include "platform/text_reader.h"
#include "support/capture_stderr.h"

namespace {

using kbfake::KbCamera;

// Checks the embedded timing texts in three stages: their raw bytes, their structure, and what the
// parsers make of them. One table drives the first three tests, which fetch each text by resource
// id and compare it with the row's expected values. The lint cross-checks sequence names gathered
// from the raw rows against the modes parsed from the same text into a zeroed context. The fixture
// test then runs the full parameter parse, and the last test opens the virtual B274 and reads its
// modes, white balance and colour matrix back through the kv calls.
struct Shipped {
    int id;
    const char* file;
    bool ccd;
    uint32_t cx, cy; // mode 0
    bool mono = false;
};
// Rows that leave out the last value are colour sensors. The lint reads that flag only for CCD
// rows. Each file name needs a three-character ending, because the trailer test cuts off exactly
// three characters to get the model name.
const Shipped kTexts[] = {
    {109, "B274.TM", true, 1628, 1236},
    {114, "KH_MT9P031.TM", false, 2592, 1944},
    {115, "KH_EV76C560.TM", false, 1280, 1024},
    {116, "KH_MT9V034.TM", false, 752, 480},
    // The cooled kl models (their cooler is the camera's own: no drive table).
    {122, "L112.TM", true, 1392, 1040, true},
    {123, "N11K.TM", true, 2000, 1336, true},
    {124, "N16K.TM", true, 2048, 2048, true},
    {125, "L674.TM", true, 1936, 1456, true},
    {126, "L215.TM", true, 1628, 1236, true},
    // The CMV and VITA kd models.
    {129, "KD_CMV4000.TM", false, 2048, 2048, true},
    {130, "KD_CMV2000.TM", false, 2048, 1088, true},
    {131, "KD_CMV300.TM", false, 640, 480, true},
    {133, "KD_VITA1300.TM", false, 1280, 1024, true},
};

// Returns a copy of the resource bytes, or an empty string when the resource does not load. The
// size is passed explicitly because the texts hold a NUL near their end, where a plain C-string
// copy would stop.
std::string embedded(int id) {
    HMODULE module = nullptr;
    GetModuleHandleEx(0, nullptr, &module);
    const auto* blob = static_cast<const char*>(LoadResource(module, id));
    const size_t size = SizeofResource(module, id);
    return blob ? std::string(blob, size) : std::string();
}

// Reads a whole text into a scratch context with the row parser alone.
struct Scratch {
    // calloc leaves every field zero, so a value the text never sets reads as 0 in the lint. The
    // destructor frees the context even when an ASSERT leaves the test early.
    _CAMERA* c = static_cast<_CAMERA*>(calloc(1, sizeof(_CAMERA)));
    ~Scratch() { free(c); }
};

TEST(KbShippedTexts, EmbeddedWithTheTrailer) {
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.file);
        const std::string blob = embedded(t.id);
        ASSERT_GT(blob.size(), 6u);
        // The length 6 is needed: the literal holds a NUL after "-en ", and without a length the
        // string would end there. The size assertion above keeps the subtraction from wrapping.
        EXPECT_EQ(blob.substr(blob.size() - 6), std::string("-en \0\n", 6));
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. For "B274.TM", 7 - 3 = 4 characters remain and the text must start with "; B274".
        EXPECT_EQ(blob.rfind(std::string("; ") + std::string(t.file).substr(0, strlen(t.file) - 3), 0), 0u)
            << "the text names its model first";
    }
}

TEST(KbShippedTexts, Lint) {
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.file);
        const std::string text = embedded(t.id);
        const auto rows = textlint::rows_of(text);
        // Sequences: header words and ticks match the '.' rows that follow.
        std::map<std::string, int> ticks_of;
        // Words are summed over all sequences, since the limit of 512 below applies to the whole
        // text and not to one sequence.
        int total_words = 0;
        const auto seqs = textlint::sequences(rows);
        const int sequences = static_cast<int>(seqs.size());
        for (const auto& q : seqs) {
            ticks_of[q.name] = q.ticks;
            total_words += q.words;
        }
        EXPECT_LE(sequences, 32);
        EXPECT_LE(total_words, 512);
        EXPECT_EQ(sequences > 0, t.ccd) << "only the CCD text has TG sequences";
        if (t.ccd) {
            for (const char* s : {"H1US", "H10US", "SWP1", "SWP2", "SWP4", "SWP8", "HSWP", "RP0"})
                EXPECT_TRUE(ticks_of.count(s)) << s;
        }

        // Modes: geometry, the sequences they name, the AFE rows they select.
        Scratch scratch;
        _CAMERA* c = scratch.c;
        std::string copy = text;
        kb_ParseLine(c, nullptr);
        char row[256];
        // GetRow fills row and returns where to read on; a null return ends the loop.
        for (const char* p = GetRow(copy.c_str(), row, sizeof row); p; p = GetRow(p, row, sizeof row))
            if (skip_ws(row)) {
                EXPECT_EQ(kb_ParseLine(c, row), 0) << row;
            }
        // These two are assertions because the count bounds the indexing of modes below.
        ASSERT_GE(c->ModeCnt, 1);
        ASSERT_LE(c->ModeCnt, 64);
        std::set<std::string> rd_names;
        for (int m = 0; m < c->ModeCnt; ++m) {
            SCOPED_TRACE(m);
            const KBMODE& r = c->modes[m];
            EXPECT_GT(r.dwCx, 0u);
            EXPECT_GT(r.dwCy, 0u);
            EXPECT_GE(r.dwFields, 1u);
            EXPECT_LE(r.dwFields, 3u);
            EXPECT_GE(r.dwBinX, 1u);
            EXPECT_GE(r.dwBinY, 1u);
            EXPECT_GE(r.HW_BinX, 1);
            EXPECT_GE(r.HW_BinY, 1);
            EXPECT_GT(strlen(r.description), 0u);
            // The remaining checks concern sequences, HST and AFLD rows, which are required of CCD
            // texts only.
            if (!t.ccd) {
                EXPECT_EQ(r.dwRDO & 0x10u, 0u) << "0x10 marks a companion record only";
                continue;
            }
            EXPECT_GT(r.TG_Freq, 0.0);
            EXPECT_GE(r.CH_REV, 0);
            EXPECT_LE(r.CH_REV, 2);
            EXPECT_GE(r.HSSEL, 0);
            // The two selectors have different upper bounds: with two rows counted in each table,
            // HSSEL may be 0 or 1, while FSEL may be 0, 1 or 2.
            EXPECT_LT(r.HSSEL, c->HScnt) << "a defined HST row";
            EXPECT_GE(r.FSEL, 0);
            EXPECT_LE(r.FSEL, c->AFldCnt) << "a defined AFLD row";
            const char* names[] = {r.RP0, r.RD, r.HSWP};
            for (const char* n : names)
                EXPECT_TRUE(ticks_of.count(n)) << "sequence " << n;
            // Each further field needs its own sequence: RP0 is required in every CCD mode, RP1
            // from two fields on, and RP2 with three.
            if (r.dwFields >= 2) {
                EXPECT_TRUE(ticks_of.count(r.RP1)) << r.RP1;
            }
            if (r.dwFields >= 3) {
                EXPECT_TRUE(ticks_of.count(r.RP2)) << r.RP2;
            }
            // A set keeps one entry per name, so modes sharing an RD sequence count once towards
            // the minimum of three.
            rd_names.insert(r.RD);
        }
        if (t.ccd) {
            EXPECT_GE(c->ModeCnt, 3);
            EXPECT_GE(rd_names.size(), 3u) << "one RD per binning";
            EXPECT_LT(c->TADJ_T, 0.1) << "not cooled";
            EXPECT_EQ(c->AFE, 9970);
            EXPECT_GE(c->APatCnt, 0);
            EXPECT_GE(c->modes[0].dsp.LBN, 1) << "black level from the left black columns";
            EXPECT_EQ(c->modes[0].dsp.black_src, 1.0);
            EXPECT_GT(c->modes[0].VblackT, 0) << "top black lines";
            EXPECT_EQ(c->modes[0].kvMosaic != 0, !t.mono) << "a Bayer mosaic on colour sensors only";
            for (double v : c->PTBL_T)
                EXPECT_EQ(v, 0.0) << "no drive table";
        }
    }
}

using KbShippedParse = KbCamera;

TEST_F(KbShippedParse, EachTextParses) {
    for (const auto& t : kTexts) {
        SCOPED_TRACE(t.file);
        kbfake::device() = kbfake::Device{};
        camera->dwIsoChunkSel = 23;
        // Cleared for each text so that the Vfield check below cannot pass on a value left by the
        // previous one.
        camera->Hfield = camera->Vfield = 0;
        memset(static_cast<void*>(camera->modes), 0, sizeof camera->modes); // a parse keeps what it does not name
        std::string text = embedded(t.id);
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_ParseCCDparams(h, camera, text.data()), 0);
        ASSERT_GE(camera->ModeCnt, 1);
        const KBMODE& m0 = camera->modes[0];
        EXPECT_EQ(m0.dwCx, t.cx);
        EXPECT_EQ(m0.dwCy, t.cy);
        if (!t.ccd) {
            // Without a CCD the line length equals the width and the frame has three extra lines:
            // 1944 rows give a Vtotal of 1947.
            EXPECT_EQ(m0.Htotal, static_cast<int32_t>(m0.dwCx));
            EXPECT_EQ(m0.Vtotal, static_cast<int32_t>(m0.dwCy) + 3) << "no border lines";
        } else {
            EXPECT_GT(m0.Htotal, static_cast<int32_t>(m0.dwCx));
            EXPECT_GT(camera->Vfield, static_cast<int32_t>(m0.dwCy));
        }
    }
}

// B274 opened by name on the virtual transport, brought up with its embedded text.
TEST(KbVirtualB274, BringUpWithTheEmbeddedText) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/tqcam_kbv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set before kvInitialize so that the variable is already in place when the camera is opened.
    setenv("TQCAM_RESOURCES", (std::string(tmpl) + "/").c_str(), 1);
    void* handle = nullptr;
    ASSERT_EQ(kvInitialize("B274", 0x800080, &handle), 0);
    auto* h = static_cast<_DEVICE*>(handle);
    _CAMERA* camera = h->camera;
    std::string text = embedded(109);
    ASSERT_EQ(kb_InitFtbl(h, camera), 0);
    {
        // The inner scope ends the capture right after this call, so later messages reach stderr
        // again.
        tqtest::CaptureStderr quiet;
        ASSERT_EQ(kb_InitHardware(h, camera, text.data()), 0);
    }
    EXPECT_EQ(camera->bHardwareInitialised, 1);
    EXPECT_EQ(camera->bTimingText, 1);
    EXPECT_EQ(camera->iChunk, 5200) << "the virtual transport's chunk size";
    ASSERT_GE(camera->ModeCnt, 3);
    for (int m = 0; m < camera->ModeCnt; ++m) {
        SCOPED_TRACE(m);
        KVMODE d{};
        ASSERT_EQ(kvGetModeDescriptor(handle, static_cast<uint32_t>(m), &d), 0);
        EXPECT_EQ(d.dwCx, camera->modes[m].dwCx);
        EXPECT_EQ(d.dwCy, camera->modes[m].dwCy);
        EXPECT_EQ(d.kvMosaic, 1u);
        KVMODEX x{};
        ASSERT_EQ(kvGetModeDescriptorEx(handle, static_cast<uint32_t>(m), &x), 0);
        EXPECT_EQ(x.Htotal, camera->modes[m].Htotal);
    }
    KVMODE d{};
    // Valid indices end at ModeCnt - 1, so ModeCnt itself is the first one refused, with result
    // 11.
    EXPECT_EQ(kvGetModeDescriptor(handle, static_cast<uint32_t>(camera->ModeCnt), &d), 11);
    // 9.0 differs from all three expected gains, so the checks pass only if the call really writes
    // them.
    camera->filter.red_gain = camera->filter.green_gain = camera->filter.blue_gain = 9.0;
    ASSERT_EQ(kvApplyDefaultWhiteBalance(handle), 0);
    EXPECT_EQ(camera->filter.red_gain, 1.45);
    EXPECT_EQ(camera->filter.green_gain, 1.0);
    EXPECT_EQ(camera->filter.blue_gain, 1.72);
    ASSERT_EQ(kvApplyDefaultColorCorrectionMatrix(handle), 0);
    EXPECT_EQ(camera->filter.matrix[0][0], 1.62);
    EXPECT_EQ(camera->filter.matrix[2][1], -0.52);
    // camera was reached through this handle, so every read of it comes before this call.
    EXPECT_EQ(kvUninitialize(handle), 0);
    rmdir(tmpl);
}

} // namespace
