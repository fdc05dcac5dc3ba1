// The kv TG RAM: the pattern loader (named sequences and pattern words of the timing text) and the
// program upload into the idle step-RAM half, with the seamless switch or a reload from reset.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ccd/kb_mode.h"
#include "ccd/kv.h"
#include "core/context.h"
#include "platform/text_reader.h"

namespace {

constexpr int kRowBuffer = 256;
constexpr int kWordsPerRow = 8;
constexpr int kPatternChunk = 16; // pattern words per block write
constexpr int kStepChunk = 4;     // steps per block write
constexpr uint32_t kLoadTryMs = 5;
constexpr uint32_t kFirstStepDelayMs = 2;
constexpr uint32_t kStepLoopFlag = 0x8000;
constexpr uint32_t kStepUpperLoop = 0x4000;
constexpr uint32_t kUpperStepBase = 64;
constexpr uint32_t kSwitchCountReset = 0x8000;

void put_le32(uint8_t* out, uint32_t v) {
    for (int b = 0; b < 4; ++b)
        out[b] = static_cast<uint8_t>(v >> (8 * b));
}

int write_block(_DEVICE* h, uint32_t address, uint8_t* data, uint32_t length) {
    return h->ftbl.WriteBlock(h, address, length, data);
}

int write_control(_DEVICE* h, uint32_t value) {
    return h->ftbl.WriteQlet ? h->ftbl.WriteQlet(h, kKvControl, value) : KV_ERR_NOT_SUPPORTED;
}

// A whole signed 32-bit decimal at *p (blanks before it skipped); false when there is none that fits.
bool read_int(const char*& p, int32_t* out) {
    while (*p == ' ' || *p == '\t')
        ++p;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    p = end;
    *out = static_cast<int32_t>(v);
    return true;
}

// "/name words ticks": the name cut to 15 characters; answers the fields read.
int read_header(const char* p, KBSEQ& seq) {
    while (*p == ' ' || *p == '\t')
        ++p;
    int n = 0;
    while (*p && *p != ' ' && *p != '\t') {
        if (n < static_cast<int>(sizeof seq.name) - 1) seq.name[n++] = *p;
        ++p;
    }
    if (n == 0) return 0;
    int fields = 1;
    if (read_int(p, &seq.words)) {
        ++fields;
        if (read_int(p, &seq.ticks)) ++fields;
    }
    return fields;
}

// Control word after a reload, from the trigger mode and polarity.
uint32_t control_word(const _CAMERA* camera) {
    switch (camera->iTriggerMode) {
    case 1:
        return camera->iNegativeEdge ? 12 : 28;
    case 3:
        return 6;
    case 4:
        return 44;
    default:
        return 0;
    }
}

bool first_step_rewritten(int trigger_mode) {
    return trigger_mode == 1 || trigger_mode == 2 || trigger_mode == 4;
}

} // namespace

namespace kv {

PatternLoad load_patterns(_DEVICE* h, _CAMERA* camera, const char* text) {
    if (!h || !camera) return {0, KV_ERR_NO_CONTEXT};
    if (!h->ftbl.WriteBlock) return {0, KV_ERR_NOT_SUPPORTED}; // no transport carries the TG RAM
    tKVPROGRAM& program = camera->kv;
    write_control(h, kKvControlReset);
    program.bModeChanged = 1;
    program.iNewHalf = 1;
    std::atomic_ref<int32_t>(program.iRunHalf).store(1);

    uint32_t words[kKvPatternWords] = {};
    memset(camera->Seq, 0, sizeof camera->Seq);
    camera->nSeq = 0;
    int stored = 0;
    bool overflow = false;
    char row[kRowBuffer];
    for (const char* t = text ? GetRow(text, row, sizeof row) : nullptr; t; t = GetRow(t, row, sizeof row)) {
        if (!skip_ws(row)) continue;
        if (row[0] == '/') {
            KBSEQ seq{};
            if (read_header(row + 1, seq) < 2) {
                TQ_LOG(5, "kv timing text: bad sequence row: %s\r\n", row);
                program.nPatternWords = static_cast<uint32_t>(stored);
                return {kKvBadHeaderRow, KV_ERR_TIMING_KEY};
            }
            if (camera->nSeq >= kNamedSequences) {
                TQ_LOG(5, "kv timing text: more than %d sequences, %s ignored\r\n", kNamedSequences, seq.name);
                overflow = true;
                continue;
            }
            seq.start = static_cast<int32_t>(kKvPatternBase) + stored / 2;
            camera->Seq[camera->nSeq++] = seq;
        } else if (row[0] == '.') {
            const char* p = row + 1;
            for (int k = 0; k < kWordsPerRow; ++k) {
                char* end = nullptr;
                const unsigned long v = strtoul(p, &end, 16);
                if (end == p) break;
                p = end;
                if (stored >= kKvPatternWords) {
                    if (!overflow) TQ_LOG(5, "kv timing text: more than %d pattern words\r\n", kKvPatternWords);
                    overflow = true;
                    continue;
                }
                words[stored++] = static_cast<uint32_t>(v);
            }
        }
    }
    program.nPatternWords = static_cast<uint32_t>(stored);
    for (int w = 0; w < stored; w += kPatternChunk) {
        const int n = stored - w < kPatternChunk ? stored - w : kPatternChunk;
        uint8_t bytes[4 * kPatternChunk];
        for (int k = 0; k < n; ++k)
            put_le32(bytes + 4 * k, words[w + k]);
        if (int rc = write_block(h, kKvPatternRam + 2 * static_cast<uint32_t>(w), bytes, 4 * static_cast<uint32_t>(n)))
            return {camera->nSeq, rc};
    }
    return {camera->nSeq, overflow ? KV_ERR_TIMING_KEY : KV_SUCCESS};
}

} // namespace kv

int kv_LoadHS(_DEVICE* h, _CAMERA* camera, const char* text) {
    const kv::PatternLoad r = kv::load_patterns(h, camera, text);
    if (r.sequences == kKvBadHeaderRow) return kKvBadHeaderRow;
    if (r.status == KV_ERR_NOT_SUPPORTED || r.status == KV_ERR_NO_CONTEXT) return r.status;
    return r.sequences;
}

int kv_LoadTG(_DEVICE* h, _CAMERA* camera) {
    if (!h || !camera) return KV_ERR_NO_CONTEXT;
    ModeLock lock(h, camera, kLoadTryMs, "LoadTG dwLoadTGTimeout\r\n", 5);
    if (!lock.held()) return lock.status();
    tKVPROGRAM& p = camera->kv;
    if (!h->ftbl.WriteBlock) return KV_ERR_NOT_SUPPORTED;
    std::atomic_ref<int32_t> run_half(p.iRunHalf);
    if (!p.bProgramReady) return KV_ERR_INVALID_ARG;
    // The camera does not yet run the newest program: its other half may still be in use.
    if (!p.bModeChanged && run_half.load() != p.iNewHalf) return KV_ERR_INVALID_ARG;
    const uint32_t n = p.nKvSteps > static_cast<uint32_t>(kKvHalfSteps) ? kKvHalfSteps : p.nKvSteps;
    // A failed write leaves the program ready and the next upload a reload from reset.
    auto failed = [&](int rc) {
        p.bModeChanged = 1;
        TQ_LOG(5, "kv LoadTG: TG write failed (%d)\r\n", rc);
        return rc;
    };

    const bool reload = p.bModeChanged != 0;
    if (reload) {
        if (int rc = write_control(h, kKvControlReset)) return failed(rc);
        // After a reload the lower half runs, and its packets select mode block 0.
        const int composed = 1 - p.iNewHalf;
        if (composed != 0) p.KvBlock[0] = p.KvBlock[composed];
        p.iNewHalf = 1;
        run_half.store(1);
    }
    const int half = 1 - p.iNewHalf;
    const uint32_t base = half ? kUpperStepBase : 0;

    uint8_t header[16] = {};
    header[4] = header[5] = 0xFF;
    header[6] = half ? 0x80 : 0;
    if (int rc = write_block(h, half ? kKvHeaderUpper : kKvHeaderLower, header, sizeof header)) return failed(rc);

    for (uint32_t s = 0; s < n; s += kStepChunk) {
        const uint32_t count = n - s < kStepChunk ? n - s : kStepChunk;
        uint8_t bytes[16 * kStepChunk];
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t w[4];
            memcpy(w, p.KvSteps[s + k], sizeof w);
            if (half) {
                if (w[3] & kStepLoopFlag) w[3] |= kStepUpperLoop;
                w[2] += kUpperStepBase;
            }
            for (int j = 0; j < 4; ++j)
                put_le32(bytes + 16 * k + 4 * j, w[j]);
        }
        if (int rc = write_block(h, kKvStepRam + 8 * (s + base), bytes, 16 * count)) return failed(rc);
    }

    if (reload) {
        p.dwKvControl = control_word(camera);
        if (int rc = write_control(h, p.dwKvControl)) return failed(rc);
        if (first_step_rewritten(camera->iTriggerMode)) {
            Sleep(kFirstStepDelayMs);
            uint8_t first[16];
            for (int j = 0; j < 4; ++j)
                put_le32(first + 4 * j, p.KvFirstStep[j]);
            if (int rc = write_block(h, kKvStepRam, first, sizeof first)) return failed(rc);
        }
        p.bModeChanged = 0;
    } else {
        // Word 2 of the running program's last step: continue with the first step of the new half, count reset.
        uint8_t patch[4];
        put_le32(patch, base | kSwitchCountReset);
        const uint32_t last = static_cast<uint32_t>(p.iRunLastStep) & (kKvStepSlots - 1);
        if (int rc = write_block(h, kKvStepRam + 8 * last + 4, patch, 3)) return failed(rc);
    }
    p.bProgramReady = 0;
    p.iRunLastStep = static_cast<int32_t>(base + n) - 1;
    p.iNewHalf = half;
    return KV_SUCCESS;
}
