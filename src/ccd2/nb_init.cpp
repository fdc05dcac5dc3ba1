// nb hardware initialisation: settings, register writers, the timing text and TG bring-up, cooling,
// the camera clock, the streaming packet geometry and the first mode request.
#include <algorithm>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kl.h"
#include "ccd2/nb.h"
#include "core/context.h"
#include "platform/byte_order.h"

namespace {

// nb_InitHardware copies these into pivTimes as they stand, and nb_BuildRequest turns them into
// seconds: 18000 becomes 0.018.
constexpr double kPivDefaults[5] = {18000, 7000, 29000, 5000, 21000}; // P0..P4, microseconds
constexpr int32_t kPivSelector = 3;
constexpr uint32_t kFieldBuffers = 4;
constexpr int32_t kPacketBase = 1312, kPacketPerSelector = 144, kHeaderBytes = 16;
constexpr double kChunkPeriod = 0.000125; // one chunk per USB microframe
constexpr int kMinPPTB = 1, kMaxPPTB = 1024, kDefaultPPTB = 100;

// The count is clamped to the table size, so a negative or oversized seqCount cannot take the loop
// outside seq. The comparison stops at the width of the name field and needs no terminator in it.
int count_named(const tnbTWORK& w, const char* name) {
    int n = 0;
    for (int i = 0; i < std::clamp(w.seqCount, 0, kNbSequences); ++i)
        n += strncmp(w.seq[i].name, name, sizeof w.seq[i].name) == 0;
    return n;
}

// Shifting fixes the byte order whatever the host's own is: 0x11223344 goes out as 44 33 22 11.
void little_endian(uint32_t v, uint8_t* out) {
    for (int b = 0; b < 4; ++b)
        out[b] = static_cast<uint8_t>(v >> (8 * b));
}

void read_settings(_CAMERA* camera) {
    int pptb = GetRegIntOrDefault("PPTB", kDefaultPPTB);
    // A value out of range falls back to the default, not to the nearest limit: 2000 gives 100,
    // not 1024.
    if (pptb < kMinPPTB || pptb > kMaxPPTB) {
        TQ_LOG(5, "config.ini: PPTB = %d outside %d to %d, %d taken\n", pptb, kMinPPTB, kMaxPPTB, kDefaultPPTB);
        pptb = kDefaultPPTB;
    }
    camera->iPPTB = camera->iPPTBInitial = pptb;
    camera->bDoBPC = GetRegIntOrDefault("DoBPC", 0);
    camera->bDoCCCD = GetRegIntOrDefault("DoCCCD", 1);
}

} // namespace

// The low six bits, raised to at least 7, map onto selectors 29 down to 24: code 7 gives 29 - 9/12
// = 29, and code 63 gives 29 - 65/12 = 24. The result is therefore never 0, which the caller uses
// for "not chosen yet".
int32_t nb_ChunkFromBusCode(uint32_t code) {
    const int32_t v = std::max<int32_t>(static_cast<int32_t>(code & 0x3F), 7);
    return 29 - (v + 2) / 12;
}

// The text is parsed and checked before its pattern words are uploaded, and the first failing
// step's code is returned. The reset line raised at the start is not lowered by any line here;
// nb_LoadTG writes the 0 at the end of a round that restarts the TG.
int nb_InitTG(_DEVICE* h, _CAMERA* camera, const char* text) {
    const RegisterWriterSlots* w = nb_writers(h);
    if (!w || !w->Bit_Write) return KV_ERR_NOT_SUPPORTED;
    w->Bit_Write(h, kNbLineReset, 1);
    nb_InitCCDparams(h, camera);
    if (int rc = nb_ParseCCDparams(h, camera, text)) return rc;
    if (int rc = nb_CheckCCDparams(h, camera)) return rc;
    if (int rc = nb_RefuseText(camera, text, true)) return rc;
    if (!kb_afe_supported(camera))
        return nb_RefuseKey(text, -1, "AFE", "an AFE the camera has no register writes for (9970 or 29970 expected)");

    NbState* nb = nb_state(camera);
    // Both conditions are needed: a non-zero NCR, and no sequence called SHT in the parsed text.
    // The count reads the parsed area, so this has to follow nb_ParseCCDparams.
    const bool single_shutter = camera->NCR != 0 && count_named(nb->work[kNbParsed], "SHT") == 0;
    w->Bit_Write(h, kNbLineShutter, single_shutter ? 1 : 0);

    const tnbTWORK& up = nb->work[kNbUpload];
    w->Bit_Write(h, kNbLineLoad, 1);
    for (int i = 0; i < up.seqWords; i += kNbWordsPerCall) {
        const int n = std::min(kNbWordsPerCall, up.seqWords - i);
        uint8_t bytes[kNbWordsPerCall * 4];
        for (int k = 0; k < n; ++k)
            little_endian(up.words[i + k], bytes + 4 * k);
        // The address grows by 2 for each 4-byte word, so it counts 16-bit units. The last call is
        // shorter when seqWords is not a multiple of kNbWordsPerCall.
        if (w->FR18_Write(h, kNbTGBank, kNbPatternOffset + 2 * static_cast<uint32_t>(i), 4 * n, bytes) != 0) {
            TQ_LOG(5, "TG pattern words from %d not written\n", i);
            return 1;
        }
    }
    w->Bit_Write(h, kNbLineLoad, 0);
    w->Bit_Write(h, kNbLineClear, 0);
    return kb_afeInit(h, camera);
}

// The bring-up block runs until one call has succeeded. A failure in nb_InitTG does not end it:
// cooling, clock offset and packet sizes are still set, and the code is returned at the end.
// Without a text the TG part is left out and result stays KV_SUCCESS.
int nb_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    int result = KV_SUCCESS;
    NbState* nb = nb_state(camera);
    const RegisterWriterSlots* w = nb_writers(h);
    if (!camera->bHardwareInitialised) {
        // An iSeq of -1 marks a ring slot without a request; nb_LoadTG puts the same value into an
        // entry it drops.
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        if (text) {
            read_settings(camera);
            if (int rc = nb_InstallWriters(h)) return rc;
            // Fetched again because the first pointer was taken before the writers were installed.
            w = nb_writers(h);
            result = nb_InitTG(h, camera, text);
            if (result == KV_SUCCESS) camera->bTimingText = 1;
            kl_SetCoolingParams(h, camera);
            std::copy(std::begin(kPivDefaults), std::end(kPivDefaults), nb->pivTimes);
            camera->dwRingSize = kFieldBuffers;
            nb->pivSelector = kPivSelector;
            camera->filter.red_gain = camera->defaultWB[0];
            camera->filter.green_gain = camera->defaultWB[1];
            camera->filter.blue_gain = camera->defaultWB[2];
        }

        // Camera clock against the host clock; a failed read keeps the offset there is.
        const double host = RDTSC(0);
        uint8_t stamp[4] = {};
        if (h->ftbl.ReadBlockRaw && h->ftbl.ReadBlockRaw(h, kNbSpace, kNbTimestamp, sizeof stamp, stamp) == 0) {
            const uint32_t word = read_le32(stamp);
            camera->dTimestampOffset = host - CYCLE_TIMES(word);
        } else {
            TQ_LOG(5, "Camera time stamp not read: clock offset kept\n");
        }

        // Chunk selector: the text's, else from the bus speed, else 24.
        const int32_t text_selector = camera->dwIsoChunkSel;
        int32_t selector = text_selector;
        if (selector < 0 || selector > 31) {
            TQ_LOG(5, "dwIsoChunkSel = %d outside 1 to 31: chosen from the bus\n", selector);
            selector = 0;
        }
        if (selector == 0) {
            uint8_t info[4] = {};
            if (h->ftbl.ReadBlockRaw && h->ftbl.ReadBlockRaw(h, kNbSpace, kNbBusInfo, sizeof info, info) == 0)
                selector = nb_ChunkFromBusCode(info[0]);
        }
        if (selector == 0) selector = 24;
        camera->dwIsoChunkSel = selector;
        // Selector 24 gives packets of 24 * 144 + 1312 = 4768 bytes and a payload of 4752, which
        // over 125 microseconds is a link bandwidth of 38016000 bytes a second.
        camera->iChunk = selector * kPacketPerSelector + kPacketBase;
        camera->iHeaderSize = kHeaderBytes;
        camera->iPayload = camera->iChunk - kHeaderBytes;
        nb->linkBandwidth = static_cast<int64_t>(camera->iPayload / kChunkPeriod);
        // The link bounds a line's time: only now can mode 0 be composed as bring-up requests it.
        if (text && result == KV_SUCCESS) {
            result = nb_RefuseUncomposable(h, camera, text, text_selector != 0 ? "dwIsoChunkSel" : nullptr);
            if (result != KV_SUCCESS) camera->bTimingText = 0;
        }
        // With the selector at most 31 the product is at most 248 and fits the byte.
        const uint8_t chunk_byte = static_cast<uint8_t>(selector * 8);
        if (w && w->M51_Write) w->M51_Write(h, kNbChunkAddress, 1, &chunk_byte);
    }

    // nb_BuildRequest copies this flag into the request, and nb_LoadTG restarts the TG for a
    // request that carries it.
    camera->bModeChanged = 1;
    if (camera->dwOutBits == 0) camera->dwOutBits = 12;
    camera->bAfeTrack = 1;
    camera->bEdgeRepair = 1;
    CameraFtbl* table = family_table(h);
    if (!camera->bHardwareInitialised && result == KV_SUCCESS && table && table->SetMode)
        table->SetMode(h, camera, 0, 0, nullptr, 0, 0, 0, 0);
    camera->bModeChanged = 1;
    // Set on success only, so a call after a failed bring-up goes through the whole block again.
    if (result == KV_SUCCESS) camera->bHardwareInitialised = 1;
    return result;
}
