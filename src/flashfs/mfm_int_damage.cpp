// The per-volume damaged flag: set where flash content fails a consistency check.
#include "flashfs/mfm_int.h"

void mfm_mark_damaged(MFM_CONTEXT* context, const char* reason) {
    // Any thread may find damage; the flag is read without a lock before writes.
    if (__atomic_exchange_n(&context->damaged, static_cast<uint8_t>(1), __ATOMIC_ACQ_REL) == 0)
        TQ_LOG(5, "flash volume damaged: %s\n", reason);
}
