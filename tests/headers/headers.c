/* Every public header must compile as C11 without warnings. */
#include <tqcam/kernels.h>
#include <tqcam/kv.h>
#include <tqcam/kv77.h>
#include <tqcam/kvfs.h>
#include <tqcam/tq.h>
#include <tqcam/tq_export.h>

int tq_header_check_c(void) {
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    return (int)sizeof(KVFILTER) + (int)sizeof(CR16_DEMOSAIC_PARAMS) + (int)type;
}
