// Hardware initialisation: the model's catalogue row, the family table fill, the timing text, InitHardware
// and the start of the camera status thread.
#include <cstdlib>

#include "core/catalogue.h"
#include "core/dispatch.h"
#include "core/status_thread.h"
#include "core/timing_text.h"

// A process that does not own a camera fills its own table from the model code: the family's
// filler and the test-pattern overlay, nothing that would touch the camera.
void fill_restricted_table(_DEVICE* h, _CAMERA* camera) {
    bool known = false;
    const CameraModel* row = catalogue_model(h, camera->dwModelCode, &known);
    if (!row) return;
    if (row->filler) row->filler(h, camera);
    const CameraCatalogue& catalogue = camera_catalogue();
    if (simulated_camera(camera) && catalogue.test_pattern) catalogue.test_pattern(h, camera);
}

extern "C" TQ_API int kvInitializeHardware(void* handle) {
    HandleCall call(handle);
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
    const CameraModel* row = catalogue_model(h, model, &known);
    if (!row) {
        // A code whose rows all need another USB 2.0 hardware variant: the family is known, nothing else.
        if (known) camera->iModelFamily = catalogue_model(model)->family;
        return KV_ERR_UNKNOWN_MODEL;
    }
    if (row->filler) row->filler(h, camera);
    camera->iModelFamily = row->family;

    char* text = nullptr;
    int result = load_timing_text(row->timing_file, row->resource, &text);
    if (result != KV_SUCCESS) return result;
    const CameraCatalogue& catalogue = camera_catalogue();
    if (simulated_camera(camera) && catalogue.test_pattern) catalogue.test_pattern(h, camera);
    camera->bHostCopy = GetRegInt(kConfigSection, "ife", 0, 0);
    result = call_entry(a.table().InitHardware, h, camera, text);
    free(text);
    if (result == KV_SUCCESS) result = camera_status_start(h);
    return result;
}
