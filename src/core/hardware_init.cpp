// Hardware initialisation: the model table, the family table fill, the timing text, InitHardware
// and the start of the camera status thread.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ccd/families.h"
#include "ccd2/families.h"
#include "cmos/families.h"
#include "core/dispatch.h"
#include "core/family_fillers.h"
#include "core/status_thread.h"
#include "core/timing_text.h"
#include "transport/transport.h"

namespace {

enum class Filler { None, kb, kl, nb, kv, kf, kh, kd };

struct ModelRow {
    char code[5];
    int32_t family;
    Filler filler;
    const char* file; // timing text in the Resources folder, or null
    int resource;     // embedded timing text, 0 for none
    uint32_t variant; // USB 2.0 hardware variant of the kf rows, 0 for every other row
};

constexpr ModelRow kModels[] = {
    {"B112", kFamilyKB, Filler::kb, "B112.TM", 110, 0},
    {"B160", kFamilyKB, Filler::kb, "B160.TM", 111, 0},
    {"B252", kFamilyKB, Filler::kb, "B252.TM", 105, 0},
    {"B274", kFamilyKB, Filler::kb, "B274.TM", 109, 0},
    {"B282", kFamilyKB, Filler::kb, "B282.TM", 104, 0},
    {"B285", kFamilyKB, Filler::kb, "B285.TM", 102, 0},
    {"B413", kFamilyKB, Filler::kb, "B413.TM", 107, 0},
    {"B421", kFamilyKB, Filler::kb, "B421.TM", 106, 0},
    {"B456", kFamilyKB, Filler::kb, "B456.TM", 108, 0},
    {"B655", kFamilyKB, Filler::kb, "B655.TM", 112, 0},
    {"L112", kFamilyKB, Filler::kl, "L112.TM", 122, 0},
    {"L215", kFamilyKB, Filler::kl, "L215.TM", 126, 0},
    {"L674", kFamilyKB, Filler::kl, "L674.TM", 125, 0},
    {"N11K", kFamilyKB, Filler::kl, "N11K.TM", 123, 0},
    {"N16K", kFamilyKB, Filler::kl, "N16K.TM", 124, 0},
    {"L205", kFamilyKB, Filler::kl, "L205.TM", 0, 0},
    {"L285", kFamilyKB, Filler::kl, "L285.TM", 0, 0},
    {"L405", kFamilyKB, Filler::kl, "L405.TM", 0, 0},
    {"L422", kFamilyKB, Filler::kl, "L422.TM", 0, 0},
    {"L694", kFamilyKB, Filler::kl, "L694.TM", 0, 0},
    {"L805", kFamilyKB, Filler::kl, "L805.TM", 0, 0},
    {"L814", kFamilyKB, Filler::nb, "L814.TM", 132, 0},
    {"KV82", kFamilyKV, Filler::kv, "kv282.tm", 113, 0},
    {"KF9P", kFamilyKF, Filler::kf, "KF9P.TM", 101, 3},
    {"KF9P", kFamilyKF, Filler::kf, "KF9PS.TM", 103, 5},
    {"KF9P", kFamilyKF, Filler::kf, "KF_MT9J003.TM", 128, 7},
    {"KF9J", kFamilyKF, Filler::kf, "KF9P.TM", 101, 3},
    {"KF9J", kFamilyKF, Filler::kf, "KF9PS.TM", 103, 5},
    {"KF9J", kFamilyKF, Filler::kf, "KF_MT9J003.TM", 128, 7},
    {"KH9P", kFamilyKH, Filler::kh, "KH_MT9P031.TM", 114, 0},
    {"KHEV", kFamilyKH, Filler::kh, "KH_EV76C560.TM", 115, 0},
    {"KH9V", kFamilyKH, Filler::kh, "KH_MT9V034.TM", 116, 0},
    {"KDEV", kFamilyKD, Filler::kd, "KD_EV76C560.TM", 127, 0},
    {"KDER", kFamilyKD, Filler::kd, "KD_EV76C560.TM", 127, 0},
    {"KDE2", kFamilyKD, Filler::kd, "KD_EV76C570.TM", 135, 0},
    {"KD42", kFamilyKD, Filler::kd, "KD_CMV4000.TM", 129, 0},
    {"KD46", kFamilyKD, Filler::kd, "KD_CMV4000.TM", 129, 0},
    {"KD4C", kFamilyKD, Filler::kd, "KD_CMV4000.TM", 129, 0},
    {"KD26", kFamilyKD, Filler::kd, "KD_CMV2000.TM", 130, 0},
    {"KD2C", kFamilyKD, Filler::kd, "KD_CMV2000.TM", 130, 0},
    {"KD3C", kFamilyKD, Filler::kd, "KD_CMV300.TM", 131, 0},
    {"KDNO", kFamilyKD, Filler::kd, "KD_VITA1300.TM", 133, 0},
    {"TLU3", kFamilyKD, Filler::kd, "TLU3.TM", 0, 0},
    {"G814", kFamilyKV, Filler::None, nullptr, 4, 0},
    {"KF3V", kFamilyKV, Filler::None, nullptr, 134, 0},
};

constexpr FamilyFillers kOwnFillers{kb_InitFtbl, kl_InitFtbl, nb_InitFtbl, kv_InitFtbl,
                                    kf_InitFtbl, kh_InitFtbl, kd_InitFtbl, kj_InitFtbl};
std::atomic<const FamilyFillers*> g_fillers{&kOwnFillers};

const FamilyFillers& family_fillers() {
    return *g_fillers.load();
}

bool is_kf(const char* code) {
    return strcmp(code, "KF9P") == 0 || strcmp(code, "KF9J") == 0;
}

uint32_t usb20_variant(_DEVICE* h) {
    const Transport& t = transport_for(h->interface_kind);
    return t.hardware_variant ? t.hardware_variant(h->transport) : 0;
}

// The model's row, or null. *known tells whether the code is in the table at all (a kf camera
// of another hardware variant is known but has no row).
const ModelRow* find_model(_DEVICE* h, uint32_t model, bool* known) {
    char code[5] = {};
    memcpy(code, &model, 4);
    *known = false;
    for (const auto& row : kModels) {
        if (strcmp(row.code, code) != 0) continue;
        *known = true;
        if (is_kf(code) && row.variant != usb20_variant(h)) continue;
        return &row;
    }
    return nullptr;
}

FamilyFiller filler_of(Filler f) {
    const FamilyFillers& all = family_fillers();
    switch (f) {
    case Filler::kb:
        return all.kb;
    case Filler::kl:
        return all.kl;
    case Filler::nb:
        return all.nb;
    case Filler::kv:
        return all.kv;
    case Filler::kf:
        return all.kf;
    case Filler::kh:
        return all.kh;
    case Filler::kd:
        return all.kd;
    case Filler::None:
        break;
    }
    return nullptr;
}

} // namespace

// A process that does not own a camera fills its own table from the model code: the family's
// filler and the test-pattern overlay, nothing that would touch the camera.
void fill_restricted_table(_DEVICE* h, _CAMERA* camera) {
    bool known = false;
    const ModelRow* row = find_model(h, camera->dwModelCode, &known);
    if (!row) return;
    if (FamilyFiller fill = filler_of(row->filler)) fill(h, camera);
    const FamilyFillers& fillers = family_fillers();
    if (camera->bSimulation && fillers.kj) fillers.kj(h, camera);
}

const FamilyFillers& own_family_fillers() {
    return kOwnFillers;
}

void set_family_fillers(const FamilyFillers* fillers) {
    g_fillers = fillers ? fillers : &kOwnFillers;
}

extern "C" TQ_API int kvInitializeHardware(void* handle) {
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    _DEVICE* h = a.dev();
    _CAMERA* camera = a.cam();

    uint32_t model = 0;
    kvGetModelName(h, &model);
    camera->dwModelCode = model;
    camera->iModelFamily = kFamilyKV;

    bool known = false;
    const ModelRow* row = find_model(h, model, &known);
    if (!row) {
        if (known) camera->iModelFamily = kFamilyKF; // a kf camera of an unknown hardware variant
        return KV_ERR_UNKNOWN_MODEL;
    }
    if (FamilyFiller fill = filler_of(row->filler)) fill(h, camera);
    camera->iModelFamily = row->family;

    char* text = nullptr;
    int result = load_timing_text(row->file, row->resource, &text);
    if (result != KV_SUCCESS) return result;
    const FamilyFillers& fillers = family_fillers();
    if (camera->bSimulation && fillers.kj) fillers.kj(h, camera);
    camera->bHostCopy = GetRegInt(kConfigSection, "ife", 0, 0);
    result = call_entry(a.table().InitHardware, h, camera, text);
    free(text);
    if (result == KV_SUCCESS) result = camera_status_start(h);
    return result;
}
