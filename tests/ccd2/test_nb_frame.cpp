// nb frames: a field that the camera sends in nb's packets (the payload its chunk selector gives) for a mode of
// L814.TM becomes, through the kb worker and merge, a frame equal to the camera's image.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccd/kb_fake_device.h"
#include "ccd/kb_stream_source.h"
#include "ccd2/families.h"
#include "ccd2/nb.h"
#include "core/context.h"

namespace {

constexpr uint32_t kWaitMs = 5000;

std::string l814_with_selector(int selector) {
    std::ifstream in(TQ_L814_TEXT);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string from = "-dwIsoChunkSel = 0";
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), "-dwIsoChunkSel = " + std::to_string(selector));
    return text;
}

class NbFrame : public kbfake::KbCamera {
  protected:
    void TearDown() override {
        kvStopAcquisition(handle);
        KbCamera::TearDown();
    }
};

TEST_F(NbFrame, AFieldInNbPacketsBecomesAFrameEqualToTheImage) {
    ASSERT_EQ(nb_InitFtbl(h, camera), 0);
    std::string text = l814_with_selector(26);
    ASSERT_EQ(nb_InitHardware(h, camera, text.data()), 0);
    ASSERT_EQ(camera->iChunk, 26 * 144 + 1312);
    ASSERT_EQ(camera->iPayload, 5040);
    ASSERT_EQ(nb_LoadTG(h, camera), 0);
    // The strip mode: 64 image lines among 70 sent (2 top gap, 2 bottom gap and 2 dummy lines), 3472 a line.
    ASSERT_EQ(nb_SetMode(h, camera, 10000, 3, nullptr, 0, 0, 0, 0), 0);
    ASSERT_EQ(nb_LoadTG(h, camera), 0);
    const auto slot = static_cast<uint8_t>((camera->iXModeRing + 255) % 256);
    const tXMODE& x = camera->XModeRing[slot];
    ASSERT_EQ(x.dwModeIndex, 3u);
    ASSERT_EQ(x.mode.Htotal, 3472);
    ASSERT_EQ(x.dwFieldLines, 70u);

    kbfake::install_stream(h);
    ASSERT_EQ(kvStartAcquisition(handle), 0);
    std::vector<uint16_t> image(size_t{3472} * x.dwFieldLines);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint16_t>(1 + i * 7 % 4095);
    kbfake::FieldShape shape;
    shape.bits = 12;
    shape.payload = static_cast<uint32_t>(camera->iPayload);
    shape.slot = slot;
    kbfake::stream().push(kbfake::cut_transfers(kbfake::field_packets(image, shape),
                                                static_cast<uint32_t>(camera->iChunk),
                                                static_cast<uint32_t>(camera->iPPTB)));
    ASSERT_EQ(kvWaitForField(handle, kWaitMs), 0);
    FLD* field = nullptr;
    ASSERT_EQ(kvAcquireField(handle, &field), 0);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(kvUpdateFrame(handle, field), 0);

    // Frame line y is image line y; columns in the split layout, even ones in the line's first half.
    const tFLW* frame = camera_local(h)->current_frame;
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(x.dwTotalLines, x.dwFieldLines);
    for (uint32_t y = 0; y < x.dwTotalLines; ++y) {
        const uint16_t* row = frame->data + size_t{y} * frame->pitch / 2;
        for (uint32_t c = 0; c < 3472; ++c) {
            const uint16_t got = c % 2 == 0 ? row[c / 2] : row[frame->pitch / 4 + c / 2];
            ASSERT_EQ(got, image[size_t{y} * 3472 + c]) << "line " << y << " column " << c;
        }
    }
}

} // namespace
