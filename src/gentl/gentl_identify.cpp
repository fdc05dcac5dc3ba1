// Camera identification: the model name, listing interface and colour-filter code of a serial number, as the
// camera catalogue lists them, and the colour-filter code an open camera reports.
#include <cstdio>
#include <iterator>

#include "gentl/gentl_backend.h"
#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

const GentlModel* find_model(uint32_t serial) {
    const uint32_t key = serial & kIdentityKeyMask;
    for (const GentlModel& model : camera_catalogue().listed)
        for (uint32_t k = 0; k < model.key_count; ++k)
            if (model.keys[k] == key) return &model;
    return nullptr;
}

} // namespace

const GentlModel* gentl_models(size_t* count) {
    const std::span<const GentlModel> listed = camera_catalogue().listed;
    *count = listed.size();
    return listed.data();
}

void gentl_identify(uint32_t serial, char* model_name, char* interface_id) {
    const GentlModel* model = find_model(serial);
    snprintf(model_name, kText, "%s", model ? model->name : "UNKNOWN MODE");
    snprintf(interface_id, kText, "%s", model ? model->interface_id : "UNKNOWN INTERFACE");
}

uint32_t gentl_mosaic(uint32_t serial) {
    const GentlModel* model = find_model(serial);
    return model ? model->mosaic : 0;
}

uint32_t gentl_camera_mosaic(void* camera, uint32_t table_mosaic) {
    // The camera's mosaic codes 1 RGGB, 4 BGGR, 5 GRBG, 6 GBRG as the producer's 2 RG, 3 BG, 4 GR, 5 GB. The table
    // knows a model, not the mode: a model's rows can name the other phase than the data its frames carry.
    static constexpr uint32_t kByCfa[] = {0, 2, 0, 0, 3, 4, 5};
    int cfa = 0;
    if (!camera || gentl_backend().tqGetParamInt(camera, "cfa", &cfa) != 0) return table_mosaic;
    const uint32_t code = cfa >= 0 && cfa < static_cast<int>(std::size(kByCfa)) ? kByCfa[cfa] : 0;
    return code ? code : table_mosaic;
}

} // namespace gentl
