// Camera identification: the model name, listing interface and colour-filter code of a serial number, as the
// camera catalogue lists them.
#include <cstdio>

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

} // namespace gentl
