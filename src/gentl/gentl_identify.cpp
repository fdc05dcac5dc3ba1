// Camera identification: the model name, listing interface and colour-filter code of a serial number.
#include <cstdio>

#include "gentl/gentl_lib.h"

namespace gentl {

namespace {

#define GENTL_MODEL(name, interface_id, mosaic, key) {name, interface_id, mosaic, 1, {key, 0}},
#define GENTL_MODEL_PAIR(name, interface_id, mosaic, key_a, key_b) {name, interface_id, mosaic, 2, {key_a, key_b}},
constexpr GentlModel kModels[] = {
#include "gentl/gentl_models.inc"
};
#undef GENTL_MODEL
#undef GENTL_MODEL_PAIR

const GentlModel* find_model(uint32_t serial) {
    const uint32_t key = serial & kIdentityKeyMask;
    for (const GentlModel& model : kModels)
        for (uint32_t k = 0; k < model.key_count; ++k)
            if (model.keys[k] == key) return &model;
    return nullptr;
}

} // namespace

const GentlModel* gentl_models(size_t* count) {
    *count = sizeof kModels / sizeof kModels[0];
    return kModels;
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
