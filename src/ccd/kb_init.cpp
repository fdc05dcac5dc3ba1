// kb hardware bring-up: settings, timing text, AFE, control lines, timestamp offset, defaults and
// the first mode.
#include <atomic>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "ccd/kb_mode.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "platform/byte_order.h"

namespace {

constexpr uint32_t kBusSpeedMbit = 400;
constexpr uint32_t kFieldBuffers = 4;
constexpr uint32_t kGpioDefault = 3;

// nSeq is clamped to 0..kNamedSequences so the loop stays inside Seq. The compare stops at the
// field size, so a name that fills its field without a terminator still matches.
int sequences_named(const _CAMERA* camera, const char* name) {
    int n = 0;
    const int count = camera->nSeq < 0 ? 0 : (camera->nSeq > kNamedSequences ? kNamedSequences : camera->nSeq);
    for (int i = 0; i < count; ++i)
        n += strncmp(camera->Seq[i].name, name, sizeof camera->Seq[i].name) == 0;
    return n;
}

// Settings from config.ini (1234 or absent: the kb default) and the timing text.
int read_settings_and_text(_DEVICE* h, _CAMERA* camera, CameraFtbl* table, char* text) {
    camera->dwIsoChunkSel = GetRegIntOrDefault("Chunk", 23);
    camera->iBusSpeed = kBusSpeedMbit;
    camera->iPPTB = camera->iPPTBInitial = GetRegIntOrDefault("PPTB", 100);
    camera->bDoBPC = GetRegIntOrDefault("DoBPC", 0);
    camera->bDoCCCD = GetRegIntOrDefault("DoCCCD", 1);
    // The family table's own parser comes first; kb_ParseCCDparams serves a table that has none,
    // or no table at all.
    const int result =
        table && table->ParseCCDparams ? table->ParseCCDparams(h, camera, text) : kb_ParseCCDparams(h, camera, text);
    kl_SetCoolingParams(h, camera);
    std::atomic_ref<int32_t>(camera->cooling.tableRefused).store(0, std::memory_order_relaxed);
    camera->GPIOMode[0] = kGpioDefault;
    camera->dwRingSize = kFieldBuffers;
    camera->filter.red_gain = camera->defaultWB[0];
    camera->filter.green_gain = camera->defaultWB[1];
    camera->filter.blue_gain = camera->defaultWB[2];
    if (result == KV_SUCCESS) camera->bTimingText = 1;
    return result;
}

// A text that parsed may still lack what bring-up needs: refused here, the camera would take no mode
// or deliver no field afterwards.
int check_bringup_sections(const _CAMERA* camera) {
    const char* missing = nullptr;
    // The order matters: a mode must exist before check_request is asked about mode 0. The log
    // names just the first gap found.
    if (camera->ModeCnt <= 0)
        missing = "a mode";
    else if (!kb_afe_supported(camera))
        missing = "a supported AFE type";
    else if (kb::check_request(camera, 0, 0) != KV_SUCCESS)
        missing = "the sequences of mode 0";
    if (!missing) return KV_SUCCESS;
    TQ_LOG(5, "Timing text refused: it has no %s\r\n", missing);
    return KV_ERR_TIMING_KEY;
}

} // namespace

uint32_t kb_default_out_bits(const _CAMERA* camera) {
    return model_has(camera->dwModelCode, kTenBitOutput) ? 10 : 12;
}

// The guarded part runs on each call until one succeeds; from then on a text is ignored, while the
// control lines, timestamp offset and defaults are still redone. Each text check runs only if the
// step before it passed, and a null text skips them all and counts as success.
int kb_InitHardware(_DEVICE* h, _CAMERA* camera, char* text) {
    CameraFtbl* table = family_table(h);
    int result = KV_SUCCESS;
    if (!camera->bHardwareInitialised) {
        // Ring slots start unused: a packet naming a slot nothing was uploaded to is not taken.
        for (tXMODE& slot : camera->XModeRing)
            slot.iSeq = -1;
        camera->XModeCurrent.iSeq = camera->XModePrevious.iSeq = -1;
        if (text) result = read_settings_and_text(h, camera, table, text);
        if (text && result == KV_SUCCESS) result = check_bringup_sections(camera);
        if (text && result == KV_SUCCESS) result = kb_CheckTimingText(camera, text, kKbTextRowBuffer, kKbCcdBounds);
        if (result == KV_SUCCESS) kb_afeInit(h, camera);
    }
    // The restart line is raised but not lowered here; kb_LoadTG lowers it after loading a request
    // that has bModeChanged set.
    kb_control(h, kLineTGRestart | kLineHigh);
    kb_control(h, kLine1);
    const bool ncr_line = camera->NCR != 0 && sequences_named(camera, "SHT") == 0;
    kb_control(h, ncr_line ? (kLineNCR | kLineHigh) : kLineNCR);

    // The host clock is read just before the camera's. The offset is what must be added to a
    // camera time to get host time: host 50 and a word worth 2 give 48.
    const double host = RDTSC(0);
    uint8_t stamp[4];
    kb_read_block(h, kKbTimestamp, sizeof stamp, stamp);
    const uint32_t word = read_le32(stamp);
    camera->dTimestampOffset = host - CYCLE_TIMES(word);

    camera->bModeChanged = 1;
    if (camera->dwOutBits == 0) camera->dwOutBits = kb_default_out_bits(camera);
    camera->bEdgeRepair = 1;
    camera->bAfeTrack = 1;
    if (!camera->bHardwareInitialised && table && table->SetMode) table->SetMode(h, camera, 0, 0, nullptr, 0, 0, 0, 0);
    // Set again because kb_LoadTG clears the flag when it composes a program. While it is 1 and
    // the status can be read, kb_PingTrigger holds its pulse back.
    camera->bModeChanged = 1;
    if (result == KV_SUCCESS) camera->bHardwareInitialised = 1;
    return result;
}
