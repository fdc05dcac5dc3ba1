// The kb family table. The family's operations are not in this build yet: the table stays as it
// is, so every operation of its cameras answers 12 (not supported).
#include "ccd/families.h"

int kb_InitFtbl(_DEVICE*, _CAMERA*) {
    return 0;
}
