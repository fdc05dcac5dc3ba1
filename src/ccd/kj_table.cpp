// The kj overlay: on a virtual camera the test-pattern source takes the place of the camera's stream,
// every other operation stays the family's own.
#include "ccd/families.h"
#include "ccd/kj.h"
#include "core/context.h"

int kj_InitFtbl(_DEVICE* h, _CAMERA*) {
    CameraFtbl* table = family_table(h);
    if (!table) return 0;
    table->IsSetModeComplete = kj_IsSetModeComplete;
    table->WorkerThread = kj_WorkerThread;
    table->U12_16 = kj_U12_16;
    return 0;
}
