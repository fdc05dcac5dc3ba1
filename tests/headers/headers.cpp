// Every public header must compile as C++ too, and its records keep their C layout.
#include <tqcam/kernels.h>
#include <tqcam/kv.h>
#include <tqcam/kv77.h>
#include <tqcam/kvfs.h>
#include <tqcam/tq.h>
#include <tqcam/tq_export.h>

#include <type_traits>

static_assert(std::is_standard_layout_v<KVGETBITMAP>);
static_assert(std::is_trivially_copyable_v<KVFILTER>);
static_assert(std::is_standard_layout_v<CR16_DEMOSAIC_PARAMS>);

int tq_header_check_cpp() {
    return static_cast<int>(sizeof(KVGETFRAMEEX));
}
