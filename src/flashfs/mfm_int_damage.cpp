// The per-volume damaged flag: set where flash content fails a consistency check.
#include "flashfs/mfm_int.h"

void mfm_mark_damaged(MFM_CONTEXT* context, const char* reason) {
    if (!context->damaged) TQ_LOG(5, "flash volume damaged: %s\n", reason);
    context->damaged = 1;
}
