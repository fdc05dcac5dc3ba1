// Reclaim: a truncation reaching the links that a running reclaim has saved.
#include "flashfs/mfm_int.h"

void INT_RECL_Truncate(MFM_CONTEXT* context, DLT_LINK* truncate_link, uint32_t id) {
    (void)truncate_link;
    (void)id;
    // Saved links exist only while a reclaim runs its copy pass; outside it the array is empty.
    if (context->dlt_id_array_count == 0) return;
}
