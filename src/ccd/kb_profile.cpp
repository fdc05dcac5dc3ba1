// Camera profile text (writer and reader) and the bad-pixel list text writer.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ccd/kb.h"
#include "ccd/kb_text_check.h"
#include "core/bad_pixel_list.h"
#include "imaging/bad_pixels.h"
#include "core/context.h"
#include "platform/text_reader.h"

namespace {

// Appends printf-style text at the end of a NUL-terminated buffer.
template <typename... A> void append(char*& end, const char* format, A... args) {
    end += sprintf(end, format, args...);
}

} // namespace

int kb_CreateProfile(_DEVICE*, _CAMERA* camera, char* text) {
    char* end = text + strlen(text);
    append(end, ": %s= %f\n", "Version", 1.0);
    const struct {
        const char* key;
        double value;
    } temperature[] = {{"Tadj_H", camera->TADJ_H}, {"Tadj_C", camera->TADJ_C}, {"Tadj_N", camera->TADJ_N},
                       {"Tadj_K", camera->TADJ_K}, {"Tadj_T", camera->TADJ_T}, {"Tadj_G", camera->TADJ_G}};
    for (const auto& t : temperature)
        append(end, ": %s= %f\n", t.key, t.value);
    append(end, ": %s= %d\n", "ModeCnt", 0);
    const int modes = std::clamp(camera->ModeCnt, 1, kModeRecords);
    append(end, ": %s= %lf ", "DefVsub", camera->modes[0].Vsub[0]);
    for (int i = 1; i < modes; ++i)
        append(end, "%lf ", camera->modes[i].Vsub[0]);
    append(end, "\n");
    append(end, ": %s= %lf ", "DefGain", camera->modes[0].Gain[0]);
    for (int i = 1; i < modes; ++i)
        append(end, "%lf ", camera->modes[i].Gain[0]);
    append(end, "\n");
    append(end, ": %s= %d\n", "ModeCnt", camera->ModeCnt);
    return KV_SUCCESS;
}

namespace {

// The profile's rows read into the context and its modes completed; the first row parse's error, or 0.
int read_profile(_DEVICE* h, _CAMERA* camera, int (*parse)(_CAMERA*, char*), const char* text) {
    const int32_t remembered = camera->ModeCnt;
    int result = KV_SUCCESS;
    char row[kKbTextRowBuffer];
    for (const char* p = GetRow(text, row, sizeof row); p && result == KV_SUCCESS; p = GetRow(p, row, sizeof row))
        if (skip_ws(row)) result = parse(camera, row);
    // A profile never lists more modes than the timing text gave.
    const uint32_t limited = std::min(static_cast<uint32_t>(remembered), static_cast<uint32_t>(camera->ModeCnt));
    camera->ModeCnt = static_cast<int32_t>(std::min<uint32_t>(limited, kModeRecords));
    kb_CheckCCDparams(h, camera, true);
    return result;
}

} // namespace

int kb_ParseProfileFFS(_DEVICE* h, char* text) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!text) return KV_ERR_INVALID_ARG;
    CameraFtbl* table = family_table(h);
    int (*parse)(_CAMERA*, char*) = table && table->ParseLine ? table->ParseLine : kb_ParseLine;
    // A profile comes from the camera's flash, which any program may have written, and its rows reach every key of
    // the timing text: it is read into a copy first, and the camera does not take one that leaves what the family
    // can run while the values the camera holds now stay within it.
    std::unique_ptr<_CAMERA, decltype(&free)> trial(static_cast<_CAMERA*>(malloc(sizeof(_CAMERA))), free);
    if (!trial) return KV_ERR_NO_MEMORY;
    memcpy(static_cast<void*>(trial.get()), camera.get(), sizeof(_CAMERA));
    read_profile(h, trial.get(), parse, text);
    if (!kb_TextWithinBounds(trial.get(), kKbCcdBounds) && kb_TextWithinBounds(camera.get(), kKbCcdBounds)) {
        kb_CheckTimingText(trial.get(), text, kKbTextRowBuffer, kKbCcdBounds, "Camera profile"); // the log line
        return KV_ERR_SYNTAX;
    }
    trial.reset();
    return read_profile(h, camera.get(), parse, text);
}

// The list rows of a bad-pixel list text: the total, then one row per kind of each of this process's records.
void kb_AppendBadPixelRows(char*& end, const _CAMERA* camera) {
    const BADPIXELSTATISTICS& list = camera->badPixels;
    if (list.points_total == 0) return;
    append(end, "%s : %d\n", "POINTS total", static_cast<int>(list.points_total));
    // The records belong to the process that parsed the list (another process has none), and so does
    // their count: the shared count may describe another process's longer list.
    const tBadPixelRecords own = bad_pixel_records(camera, camera_local_of(camera), nullptr);
    if (!own.records) return;
    const struct {
        uint32_t flag;
        const char* label;
    } kinds[] = {
        {BP_DARK, "Dark Point at"}, {BP_HIGH_DARK_CURRENT, "HighDPIX Point at"}, {BP_BRIGHT, "Bright Point at"}};
    for (uint32_t i = 0; i < own.count; ++i) {
        const BADPIXEL& r = own.records[i];
        if (r.kind & BP_END) break;
        for (const auto& k : kinds)
            if (r.kind & k.flag) append(end, "%s %d, %d\n", k.label, static_cast<int>(r.x), static_cast<int>(r.y));
    }
}

int kb_CreateBadPixelsList(_CAMERA* camera, char* text, char* sensor, uint32_t serial) {
    const char* name = sensor ? sensor : "";
    const char* maker = str_match(name, "KAI-") ? "Kodak" : (str_match(name, "ICX-") ? "SONY" : nullptr);
    if (!maker) return KV_ERR_SYNTAX;
    char* end = text + strlen(text);
    append(end, "%s %s CCD Image Sensor\n", maker, name);
    append(end, "%s %d\n", "Serial Number", static_cast<int>(serial));
    if (camera->bActiveArea) append(end, "%s\n", "Active area");
    kb_AppendBadPixelRows(end, camera);
    return KV_SUCCESS;
}
