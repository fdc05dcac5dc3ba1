// kg bitmaps: kb's bitmap operation with kg's window, whose x offset always adds the region's and whose y
// offset adds the lower half's line offset in a four-tap mode.
#include "ccd/kb.h"
#include "ccd2/kg_stream.h"
#include "records/frame.h"

namespace {

void kg_window(const tXMODE& x, KVGETBITMAP& bitmap) {
    const KBMODE& m = x.mode;
    bitmap.dwOffsetX = static_cast<uint32_t>(m.Horigin) + x.dwRoiX;
    bitmap.dwOffsetY = static_cast<uint32_t>(m.Vorigin) + ((m.CH_REV & kKgFourTap) ? x.dwRowShift : 0);
}

} // namespace

int kg_RetrieveBitmapAdv(_DEVICE* h, _CAMERA* camera, KVGETBITMAP* bitmap, KVGETBITMAPOPT* options) {
    return kb_RetrieveBitmapWindow(h, camera, bitmap, options, kg_window);
}
