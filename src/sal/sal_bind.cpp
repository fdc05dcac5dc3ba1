// Binding of a USB 3.0 device to the sensor abstraction layer. The sensor drivers are not in this
// build yet: only the layer's context of the handle is filled.
#include "sal/sal.h"

#include "core/device.h"

void SAL_tqCAM_InitFtbl(_DEVICE* h, uint32_t sensor_type) {
    if (!h) return;
    h->sal.device = h;
    h->sal.camera = h->camera;
    h->sal.sensor_type = sensor_type;
}
