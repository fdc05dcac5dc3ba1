// Correction of the current frame: each family's mapping from sensor to frame coordinates, the element
// layouts, and lists that are odd or hostile.
#include <functional>
#include <string>
#include <vector>

#include "ccd/families.h"
#include "imaging/bad_pixel_camera.h"
#include "records/family.h"

namespace {

using bptest::Camera;
using bptest::Frame;

// The array size of 5 includes the terminator, so a code that is not four characters long does not
// compile. The first character goes to the lowest byte: "B274" gives 0x34373242.
constexpr uint32_t model(const char (&c)[5]) {
    return static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 | static_cast<uint32_t>(c[2]) << 16 |
           static_cast<uint32_t>(c[3]) << 24;
}

using Op = int (*)(void*, BADPIXELSTATISTICS*);

// One pixel record with the four mono neighbours as correction pixels, and the end record.
struct OnePixel {
    // The list points into this array, so a copied OnePixel would still refer to the records of
    // the one it was copied from.
    BADPIXEL records[2]{};
    BADPIXELSTATISTICS list{};
    // Coordinates are taken as signed 64-bit values so that tests can pass negative or huge ones;
    // the record stores their low 32 bits, and -5 becomes 0xFFFFFFFB.
    OnePixel(int64_t x, int64_t y, uint32_t n = 4) {
        records[0].kind = BP_DARK | BP_CORRECT;
        records[0].x = static_cast<uint32_t>(x);
        records[0].y = static_cast<uint32_t>(y);
        records[0].n = n;
        // The default n of 4 uses the right, left, lower and upper neighbour. The four diagonal
        // ones come into play when a test asks for a larger n.
        const int32_t dx[8] = {1, -1, 0, 0, 1, 1, -1, -1}, dy[8] = {0, 0, 1, -1, 1, -1, 1, -1};
        for (int j = 0; j < 8; ++j) {
            records[0].dx[j] = dx[j];
            records[0].dy[j] = dy[j];
        }
        records[1].kind = BP_END;
        list.points_total = 1;
        // The count includes the end record, while points_total counts the pixel alone.
        list.record_count = 2;
        list.records = records;
    }
};

// Makes the frame a kv frame record: lines of its width without padding, of the given mode.
void make_kv(Frame& frame, uint32_t mode) {
    auto* kv = reinterpret_cast<tFLWKV*>(&frame.record);
    // Clearing the geometry first sets the window offsets to 0, so a case that needs a window has
    // to set roiX and roiY after this call.
    kv->geometry = tKVBLOCK{};
    kv->geometry.mode = mode;
    kv->geometry.lineLength = static_cast<uint32_t>(frame.width);
    kv->geometry.fieldLines = static_cast<uint32_t>(frame.lines);
}

class Correction : public Camera {
  protected:
    // The cases of a test share one camera, and each setup changes just the fields it is about.
    // Without this call before every case, a setting such as bActiveArea would leak into the next
    // one.
    void reset() {
        camera->dwModelCode = model("B274");
        camera->bActiveArea = 0;
        camera->bLinearLayout = 0;
        camera->bAltModeBank = 0;
        camera->iModeBankStart = 0;
        camera->dwModeIndex = 0;
        camera->Horigin = camera->Vorigin = 0;
        camera->MinGap = 3;
        camera->Fields = 1;
        for (int m = 0; m < 2; ++m) {
            // The two bank modes differ in SynPos so that the expected column shows which was
            // used: against the field's 20, mode 1 shifts by 0 and mode 0 by 4.
            camera->modes[m].SynPos = m == 0 ? 24 : 20;
            camera->modes[m].Vskip = 0;
            camera->modes[m].Horigin = camera->modes[m].Vorigin = 0;
            // Mode 0 gets factor 1 and mode 1 factor 2; the kv cases choose their vertical factor
            // through this.
            camera->modes[m].dwBinY = static_cast<uint32_t>(m + 1);
        }
    }
    // A field record of an unbinned mono mode without a window: an image of 32 x 8 from line 2.
    static void default_field(tXMODE& xm) {
        KBMODE& f = xm.mode;
        f.dwCx = 32;
        f.dwCy = 8;
        f.dwFields = 1;
        f.dwBinX = f.dwBinY = 1;
        f.HW_BinX = f.HW_BinY = 1;
        f.SynPos = 20;
        // With MinGap 3 and one black line, four rows come off and two are added, so sensor row 6
        // lands in frame row 4.
        f.Vorigin = 2;
        f.VgapT = 1;
        f.VblackT = 1;
        // Output size and region are set alike because image_of reads one or the other depending
        // on the family.
        xm.dwOutWidth = xm.dwRoiWidth = 32;
        xm.dwOutLines = xm.dwRoiHeight = 8;
    }
    // The image's window in a frame of the kb layout: from the mode's origin, the output lines of the mode's
    // width (kb, kf) or the region (kd).
    struct Window {
        int64_t left, top, columns, rows;
        // The upper bounds are exclusive: a window at left 4 with 16 columns holds columns 4 to
        // 19.
        bool holds(int64_t c, int64_t r) const { return c >= left && r >= top && c < left + columns && r < top + rows; }
    };
    static Window image_of(Op op, const tXMODE& xm) {
        const bool kd = op == kd_CorrectBadPixels;
        return {xm.mode.Horigin, xm.mode.Vorigin, kd ? xm.dwRoiWidth : xm.dwOutWidth,
                kd ? xm.dwRoiHeight : xm.dwOutLines};
    }
    // Runs a family's correction on a camera of that family.
    int correct(Op op, void* handle, BADPIXELSTATISTICS* list, bool kv_frame = false) {
        // The family has to suit the operation, or the correction is refused with 12. An operation
        // that is none of the four, such as a lambda, counts as kb unless kv_frame is set.
        camera->iModelFamily = kv_frame || op == kv_CorrectBadPixels ? kFamilyKV
                               : op == kf_CorrectBadPixels ? kFamilyKF
                               : op == kd_CorrectBadPixels ? kFamilyKD
                                                           : kFamilyKB;
        return op(handle, list);
    }
    // Runs the operation on the frame and checks that exactly element (c, r) changed, to the mean of its
    // correction pixels inside the frame and, for an element of the image, inside the image.
    void expect_only(Op op, Frame& frame, const OnePixel& p, int64_t c, int64_t r, bool kv_frame = false) {
        frame.fill();
        // The copy keeps the values from before the correction; both the expected mean and the
        // comparison of the untouched elements come from it.
        const Frame before = frame;
        const bool kv = kv_frame || op == kv_CorrectBadPixels;
        // A kv frame has no mode record to read a window from, so its whole area is the image.
        const Window image = kv ? Window{0, 0, frame.width, frame.lines} : image_of(op, frame.mode());
        int64_t sum = 0, taken = 0;
        const BADPIXEL& rec = p.records[0];
        // A record has eight offsets, so a larger n must not lead this loop beyond them either.
        for (uint32_t j = 0; j < std::min(rec.n, 8u); ++j) {
            const int64_t cc = c + rec.dx[j], rr = r + rec.dy[j];
            if (cc < 0 || rr < 0 || cc >= frame.width || rr >= frame.lines) continue;
            // The restriction applies to a pixel of the image. A listed pixel in the border may
            // still take its mean from border elements.
            if (image.holds(c, r) && !image.holds(cc, rr)) continue;
            sum += before.at(cc, rr);
            ++taken;
        }
        // Guards the division below, and makes sure that the case really has something to average.
        ASSERT_GT(taken, 0);
        // If the mean equalled the old value, a correction that did nothing would pass.
        ASSERT_NE(before.at(c, r), static_cast<uint32_t>(sum / taken)) << "the case would not show a change";
        local->current_frame = &frame.record;
        // The operation takes a list it may change, so it gets a copy of the header. The records
        // themselves are still those of p.
        BADPIXELSTATISTICS list = p.list;
        ASSERT_EQ(correct(op, h, &list, kv_frame), 0);
        // The whole frame is compared, so a correction written to a wrong element fails at both
        // places: the expected one keeps its old value and the other one changes.
        for (int64_t rr = 0; rr < frame.lines; ++rr)
            for (int64_t cc = 0; cc < frame.width; ++cc) {
                // The mean is an integer division, which drops the fraction: neighbours summing to
                // 403 over 4 give 100.
                const uint32_t want = cc == c && rr == r ? static_cast<uint32_t>(sum / taken) : before.at(cc, rr);
                ASSERT_EQ(frame.at(cc, rr), want) << "element " << cc << ", " << rr;
            }
    }
};

TEST_F(Correction, FamiliesMapSensorPositionsToFrameElements) {
    // Each case lists a sensor position x, y and the frame element c, r it must reach. The setup
    // runs after the defaults and changes what the case is about.
    const struct Case {
        const char* name;
        Op op;
        bool eight_bit;
        std::function<void(_CAMERA&, tXMODE&, Frame&)> setup;
        int64_t x, y, c, r;
    } cases[] = {
        // kb: c = X + bank SynPos - field SynPos; r = Vorigin + Y - max(MinGap, VgapT) - VblackT.
        {"kb bank mode 1 for other models", kb_CorrectBadPixels, false, [](_CAMERA&, tXMODE&, Frame&) {}, 5, 6, 5, 4},
        {"kb bank mode 0 for B160", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) { cam.dwModelCode = model("B160"); }, 5, 6, 9, 4},
        {"kb bank mode 0 for B112", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) { cam.dwModelCode = model("B112"); }, 5, 6, 9, 4},
        {"kb bank mode 0 for B421", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) { cam.dwModelCode = model("B421"); }, 5, 6, 9, 4},
        {"kb hardware binning, 3 sync pixels per extra bin", kb_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) { xm.mode.HW_BinX = xm.mode.HW_BinY = 2; }, 11, 10, 4, 3},
        {"kb hardware binning, 4 with HW_Aux bit 2", kb_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // Same position and binning as the case before; the larger sync allowance alone moves
             // the column from 4 to 3. The row stays 2 + 10 / 2 - 3 - 1 = 3.
             xm.mode.HW_BinX = xm.mode.HW_BinY = 2;
             xm.mode.HW_Aux = 2;
         },
         11, 10, 3, 3},
        {"kb colour field keeps the sensor parity", kb_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // The mono case with this binning gives 4, 3. Sensor column 11 is odd and row 10
             // even, so the colour result has to be an odd column and an even row: 5, 2.
             xm.mode.kvMosaic = KVM_RGGB;
             xm.mode.HW_BinX = xm.mode.HW_BinY = 2;
         },
         11, 10, 5, 2},
        {"kb colour field counts the skip in every field", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE& xm, Frame&) {
             // The bank mode skips 3 and the field 1, a difference of 2. Counted in both fields it
             // adds 4 to the plain row 2 + 6 - 4 = 4, hence 8.
             xm.mode.kvMosaic = KVM_RGGB;
             xm.mode.dwFields = 2;
             xm.mode.Vskip = 1;
             cam.modes[1].Vskip = 3;
         },
         6, 6, 6, 8},
        {"kb mono field counts the skip once", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE& xm, Frame&) {
             // The same skips as in the colour case, but the difference of 2 is added one time: 4
             // + 2 = 6.
             xm.mode.dwFields = 2;
             xm.mode.Vskip = 1;
             cam.modes[1].Vskip = 3;
         },
         6, 6, 6, 6},
        {"kb window starts at its first row", kb_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // The plain row 4 less the first row 2 gives 2. That is also the top row of the
             // image, so the neighbour above it is left out of the mean.
             xm.dwOutY = 2;
             xm.dwOutLines = 4;
         },
         5, 6, 5, 2},
        {"kb active area adds the sensor origin", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) {
             // The sensor origin is added to the plain result 5, 4: column 5 + 3 = 8, row 4 + 1 =
             // 5.
             cam.bActiveArea = 1;
             cam.Horigin = 3;
             cam.Vorigin = 1;
         },
         5, 6, 8, 5},
        {"kb linear layout", kb_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame& f) {
             // Camera and test frame are switched together. The layout changes where an element
             // lies in memory, not its coordinates, so the expected position is that of the
             // default case.
             cam.bLinearLayout = 1;
             f.linear = true;
         },
         5, 6, 5, 4},
        // kf: c = x / binning, r = y / binning - the window's first row.
        {"kf unbinned", kf_CorrectBadPixels, false, [](_CAMERA&, tXMODE&, Frame&) {}, 5, 6, 5, 6},
        {"kf binning and first row", kf_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // Binning comes before the window: 9 / 2 = 4, and 7 / 2 - 1 = 2.
             xm.mode.dwBinX = xm.mode.dwBinY = 2;
             xm.dwOutY = 1;
         },
         9, 7, 4, 2},
        {"kf active area changes nothing", kf_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) {
             // An origin that would shift a kb column to 8 must leave the kf column at 5.
             cam.bActiveArea = 1;
             cam.Horigin = 3;
         },
         5, 6, 5, 6},
        // kd: c = x / HW_BinX - window column; r = Vorigin + y / HW_BinY - dark rows - window row.
        {"kd 16-bit frame", kd_CorrectBadPixels, false, [](_CAMERA&, tXMODE&, Frame&) {}, 5, 6, 5, 4},
        {"kd binning inside a window", kd_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // Column 11 / 2 - 1 = 4, and row 2 + 10 / 2 - 4 - 1 = 2.
             xm.mode.HW_BinX = xm.mode.HW_BinY = 2;
             xm.dwOutX = xm.dwOutY = 1;
         },
         11, 10, 4, 2},
        {"kd 8-bit frame of a second-bank mode", kd_CorrectBadPixels, true,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // Both bits, 0x10 and 0x08, are needed for 8-bit elements; the next two cases set one
             // of them each and expect 16 bits. The column is 11 - 2 - 1 = 8.
             xm.mode.dwRDO = 0x18;
             xm.mode.HactvStart = 2;
             xm.mode.VactvStart = 1;
             xm.dwOutX = xm.dwOutY = 1;
         },
         11, 6, 8, 4},
        {"kd second-bank mode read out at 16 bits", kd_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) {
             // The same starts and window as in the 8-bit case must give the same element, since
             // the element size has no part in the mapping.
             xm.mode.dwRDO = 0x10;
             xm.mode.HactvStart = 2;
             xm.mode.VactvStart = 1;
             xm.dwOutX = xm.dwOutY = 1;
         },
         11, 6, 8, 4},
        {"kd 8-bit flag alone keeps 16-bit elements", kd_CorrectBadPixels, false,
         [](_CAMERA&, tXMODE& xm, Frame&) { xm.mode.dwRDO = 0x08; }, 5, 6, 5, 4},
        {"kd active area adds the field's origin", kd_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE& xm, Frame&) {
             // The field's origin 3, 2 is added to the plain 5, 4. The row moves as well because
             // Vorigin keeps its default of 2.
             cam.bActiveArea = 1;
             xm.mode.Horigin = 3;
         },
         5, 6, 8, 6},
        {"kd active area in the alternate bank adds its mode's origin", kd_CorrectBadPixels, false,
         [](_CAMERA& cam, tXMODE&, Frame&) {
             // Mode index 5 less the bank start 4 selects modes[1], whose origin 6, 1 turns 5, 4
             // into 11, 5.
             cam.bActiveArea = 1;
             cam.bAltModeBank = 1;
             cam.iModeBankStart = 4;
             cam.dwModeIndex = 5;
             cam.modes[1].Horigin = 6;
             cam.modes[1].Vorigin = 1;
         },
         5, 6, 11, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The first argument is the line pitch in bytes: 128 gives 64 elements of 16 bits or 128
        // of 8 bits.
        Frame frame(128, 16, c.eight_bit);
        // The defaults come before the setup, which would otherwise be overwritten.
        default_field(frame.mode());
        c.setup(*camera, frame.mode(), frame);
        OnePixel p(c.x, c.y);
        expect_only(c.op, frame, p, c.c, c.r);
    }
}

TEST_F(Correction, PixelsAtTheImagesEdgesTakeTheirMeanFromTheImageAlone) {
    // Each frame layout with borders and spare lines around its image that hold 0, as a camera's spare lines
    // below the image do: a listed pixel in the first, second, second-to-last or last row or column of the
    // image (corners included) becomes the mean of its neighbours inside the image. Sensor positions map to
    // frame positions one to one in each case.
    const struct Layout {
        const char* name;
        Op op;
        bool eight_bit;
        // The pitch is in bytes, hence the factor 2 in the 16-bit layouts.
        uint32_t pitch, lines; // the frame
        Window image;
        std::function<void(_CAMERA&, tXMODE&)> setup;
    } layouts[] = {
        // kf: lines of the image's width with padding, one dummy line and a spare line below.
        {"kf",
         kf_CorrectBadPixels,
         false,
         2 * 20,
         14,
         {0, 0, 16, 12},
         [](_CAMERA&, tXMODE& xm) {
             xm.mode.Vorigin = 0;
             xm.dwOutWidth = 16;
             xm.dwOutLines = 12;
         }},
        // kb: dark columns and rows before the image (the mode's origin), gap and dummy lines after it.
        {"kb",
         kb_CorrectBadPixels,
         false,
         2 * 24,
         20,
         {4, 4, 16, 12},
         [](_CAMERA& cam, tXMODE& xm) {
             cam.MinGap = 3;
             xm.mode.Horigin = 4;
             // Origin and removed rows are both 4 and cancel out, which keeps sensor and frame
             // rows equal.
             xm.mode.Vorigin = 4; // VblackT 1 + max(MinGap, VgapT)
             xm.dwOutWidth = 16;
             xm.dwOutLines = 12;
         }},
        // kd through the sensor abstraction layer: a bordered 16-bit mode holding the region.
        {"kd bordered",
         kd_CorrectBadPixels,
         false,
         2 * 24,
         20,
         {4, 4, 16, 12},
         [](_CAMERA& cam, tXMODE& xm) {
             cam.MinGap = 3;
             xm.mode.Horigin = 4;
             xm.mode.Vorigin = 4;
             // The kd image is measured by the region, so the output size keeps its default here.
             xm.dwRoiWidth = 16;
             xm.dwRoiHeight = 12;
         }},
        // kd: a borderless 8-bit mode, the frame's two spare lines and line padding after the region.
        {"kd borderless 8-bit",
         kd_CorrectBadPixels,
         true,
         24,
         14,
         {0, 0, 16, 12},
         [](_CAMERA&, tXMODE& xm) {
             // An 8-bit mode of the second bank. With the origin at 0 the image begins at the
             // frame's first element, and padding and spare lines follow it.
             xm.mode.dwRDO = 0x18;
             xm.mode.Horigin = xm.mode.Vorigin = 0;
             xm.dwRoiWidth = 16;
             xm.dwRoiHeight = 12;
         }},
    };
    for (const Layout& l : layouts) {
        // At spacing 2 the second and second-to-last rows and columns lose a neighbour too: from
        // column 1, two to the left is -1. This is why they are in the lists below.
        for (int spacing : {1, 2}) { // a mono and a colour list
            const Window& w = l.image;
            // The middle values 7 and 6 are controls whose four neighbours all lie inside the
            // image.
            const int64_t columns[] = {0, 1, 7, w.columns - 2, w.columns - 1};
            const int64_t rows[] = {0, 1, 6, w.rows - 2, w.rows - 1};
            for (int64_t column : columns)
                for (int64_t row : rows) {
                    SCOPED_TRACE(std::string(l.name) + ", spacing " + std::to_string(spacing) + ", image column " +
                                 std::to_string(column) + ", row " + std::to_string(row));
                    reset();
                    Frame frame(l.pitch, l.lines, l.eight_bit);
                    default_field(frame.mode());
                    l.setup(*camera, frame.mode());
                    frame.fill();
                    // Zeros outside the image make a wrongly included neighbour visible: three
                    // neighbours of 100 average 100, but 75 with a border element among them.
                    for (int64_t r = 0; r < frame.lines; ++r)
                        for (int64_t c = 0; c < frame.width; ++c)
                            if (!w.holds(c, r)) frame.set(c, r, 0);
                    const Frame before = frame;
                    const int64_t c = w.left + column, r = w.top + row;
                    OnePixel p(c, r);
                    int64_t sum = 0, taken = 0;
                    for (int j = 0; j < 4; ++j) {
                        // The list points at this record, so the spacing reaches the correction
                        // without further steps. The four diagonal offsets stay as they are
                        // because n is 4.
                        p.records[0].dx[j] *= spacing;
                        p.records[0].dy[j] *= spacing;
                        const int64_t cc = c + p.records[0].dx[j], rr = r + p.records[0].dy[j];
                        if (!w.holds(cc, rr)) continue;
                        // Even in a corner two neighbours remain inside the image, so the division
                        // below has a divisor of at least 2.
                        sum += before.at(cc, rr);
                        ++taken;
                    }
                    local->current_frame = &frame.record;
                    // The check is written out instead of calling expect_only, which would fill
                    // the frame again and wipe out the zeros around the image.
                    ASSERT_EQ(correct(l.op, h, &p.list), 0);
                    for (int64_t rr = 0; rr < frame.lines; ++rr)
                        for (int64_t cc = 0; cc < frame.width; ++cc) {
                            const uint32_t want =
                                cc == c && rr == r ? static_cast<uint32_t>(sum / taken) : before.at(cc, rr);
                            ASSERT_EQ(frame.at(cc, rr), want) << "element " << cc << ", " << rr;
                        }
                }
        }
    }
}

TEST_F(Correction, KvFramesUseTheVerticalFactorAndKeepTheRowParity) {
    // At factor 2, sensor row 6 gives 3, but 6 is even, so row 2 is used; row 7 gives 3 and stays.
    // Row 1 gives 0, which cannot move up and becomes 1. A window from row 3 counts from row 2 in
    // each of 2 fields: 9 - 4 = 5.
    const struct Case {
        const char* name;
        // The mode selects the camera mode whose dwBinY is the vertical factor: 0 for factor 1, 1
        // for factor 2.
        uint32_t mode, roi_x, roi_y;
        int32_t fields;
        int64_t y, r;
    } cases[] = {
        {"factor 1", 0, 0, 0, 1, 6, 6},
        {"factor 2 onto an odd row moves up one", 1, 0, 0, 1, 6, 2},
        {"factor 2 keeping the parity", 1, 0, 0, 1, 7, 3},
        {"row 0 of the wrong parity moves down", 1, 0, 0, 1, 1, 1},
        {"window: its even first row in every field", 0, 0, 3, 2, 9, 5},
        {"window offset in columns only", 0, 2, 0, 2, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Has to follow reset, which sets one field.
        camera->Fields = c.fields;
        Frame frame(128, 16);
        make_kv(frame, c.mode);
        auto* kv = reinterpret_cast<tFLWKV*>(&frame.record);
        // Set after make_kv, which clears the geometry.
        kv->geometry.roiX = c.roi_x;
        kv->geometry.roiY = c.roi_y;
        OnePixel p(5, c.y);
        // The expected column is 5 in each case: neither the vertical factor nor a window offset
        // of 2 columns moves it.
        expect_only(kv_CorrectBadPixels, frame, p, 5, c.r);
    }
}

TEST_F(Correction, SplitLayoutPutsOddColumnsInTheSecondHalf) {
    std::vector<uint16_t> line(2 * 64);
    // Each element holds its own index, so a value read back tells the address it came from.
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<uint16_t>(i);
    // Column 5 is odd and becomes the third element of the second half: 32 + 2 = 34. The two calls
    // after it check an even column in row 1 and the linear layout, where column 5 stays at offset
    // 5.
    EXPECT_EQ(pixPeek(5, 64, 0, line.data(), false, false), 64u / 2 + 2);
    EXPECT_EQ(pixPeek(4, 64, 1, line.data(), false, false), 64u + 2);
    EXPECT_EQ(pixPeek(5, 64, 1, line.data(), true, false), 64u + 5);
    pixPoke(5, 64, 1, 7, line.data(), false, false);
    // Writing must use the same address rule as reading: row 1, second half, third element.
    EXPECT_EQ(line[64 + 32 + 2], 7);
    std::vector<uint8_t> bytes(128);
    // The value is wider than a byte, and the stored element must be 0xFF. The last flag selects
    // 8-bit elements, so the half begins at byte 64.
    pixPoke(5, 128, 0, 0x1FF, bytes.data(), false, true);
    EXPECT_EQ(bytes[64 + 2], 0xFF);
    EXPECT_EQ(pixPeek(5, 128, 0, bytes.data(), false, true), 0xFFu);
}

TEST_F(Correction, NothingToCorrectLeavesTheFrame) {
    reset();
    Frame frame(128, 16);
    default_field(frame.mode());
    frame.fill();
    const std::vector<uint8_t> before = frame.bytes;
    local->current_frame = &frame.record;
    // Every correction pixel outside the frame: the pixel stays.
    OnePixel corner(0, 2, 2);
    // Sensor position 0, 2 maps to element 0, 0. With n = 2 its two correction pixels are the left
    // and upper ones, both outside the frame.
    corner.records[0].dx[0] = -1;
    corner.records[0].dy[0] = 0;
    corner.records[0].dx[1] = 0;
    corner.records[0].dy[1] = -1;
    EXPECT_EQ(correct(kb_CorrectBadPixels, h, &corner.list), 0);
    // Points total 0 and only the end record.
    BADPIXEL end{};
    end.kind = BP_END;
    BADPIXELSTATISTICS empty{};
    // A list with just an end record is valid and answers 0, unlike a list without records, which
    // answers 11.
    empty.record_count = 1;
    empty.records = &end;
    EXPECT_EQ(correct(kf_CorrectBadPixels, h, &empty), 0);
    EXPECT_EQ(frame.bytes, before);
}

TEST_F(Correction, AnswersWithoutListFrameOrContext) {
    reset();
    Frame frame(128, 16);
    default_field(frame.mode());
    OnePixel p(5, 6);
    BADPIXELSTATISTICS none{};
    // Each answer is checked for all four families. The record and its data are put back before
    // the list checks, so that their 11 comes from the list and not from the frame.
    for (Op op : {kb_CorrectBadPixels, kv_CorrectBadPixels, kf_CorrectBadPixels, kd_CorrectBadPixels}) {
        local->current_frame = nullptr;
        EXPECT_EQ(correct(op, h, &p.list), 11) << "no current frame";
        local->current_frame = &frame.record;
        frame.record.data = nullptr;
        EXPECT_EQ(correct(op, h, &p.list), 11) << "a frame without pixels";
        frame.record.data = reinterpret_cast<uint16_t*>(frame.bytes.data());
        EXPECT_EQ(correct(op, h, &none), 11) << "a list without records";
        EXPECT_EQ(correct(op, h, nullptr), 11) << "the camera has no list";
        // Called directly and not through correct, as the handle is what is tested here: without a
        // device the answer is 20 even with a good list.
        EXPECT_EQ(op(KV_NO_DEVICE, &p.list), 20);
    }
}

TEST_F(Correction, AFamilysCorrectionReadsOnlyTheFramesOfTheFamiliesThatShareItsTable) {
    reset();
    Frame frame(128, 16);
    default_field(frame.mode());
    frame.fill();
    const std::vector<uint8_t> before = frame.bytes;
    local->current_frame = &frame.record;
    // An answer of 12 means that the frame record belongs to another table and was refused. KH
    // passes with the kf operation and KG with the kb one.
    const struct {
        Op op;
        int32_t family;
        int want;
    } cases[] = {
        {kv_CorrectBadPixels, kFamilyKB, 12}, {kv_CorrectBadPixels, kFamilyKD, 12},
        {kb_CorrectBadPixels, kFamilyKV, 12}, {kb_CorrectBadPixels, kFamilyKF, 12},
        {kf_CorrectBadPixels, kFamilyKD, 12}, {kd_CorrectBadPixels, kFamilyKF, 12},
        {kd_CorrectBadPixels, kFamilyKH, 12}, {kf_CorrectBadPixels, kFamilyKH, 0},
        {kb_CorrectBadPixels, kFamilyKG, 0},
    };
    for (const auto& c : cases) {
        OnePixel p(200, 200); // outside the frame: a call that is let through changes nothing either
        // Set by hand, because correct would choose a family that suits the operation and the
        // mismatch would be lost.
        camera->iModelFamily = c.family;
        EXPECT_EQ(c.op(h, &p.list), c.want) << "family " << c.family;
    }
    EXPECT_EQ(frame.bytes, before);
}

TEST_F(Correction, HostileListsStayInsideTheFrame) {
    reset();
    Frame frame(128, 16);
    default_field(frame.mode());
    // The kv case needs a frame of its own, since make_kv writes its geometry over the same record
    // that holds the mode.
    Frame kv(128, 16);
    make_kv(kv, 0);
    {
        SCOPED_TRACE("a list without an end record");
        OnePixel p(5, 8);
        // With the count at 1 the end record lies outside the list, so the walk has to stop at the
        // count.
        p.list.record_count = 1;
        expect_only(kb_CorrectBadPixels, frame, p, 5, 6);
    }
    {
        SCOPED_TRACE("a record with n = 200 uses its eight offsets");
        // expect_only limits n to eight in the same way, so the expected mean includes the four
        // diagonal neighbours.
        OnePixel p(5, 8, 200);
        expect_only(kb_CorrectBadPixels, frame, p, 5, 6);
    }
    {
        SCOPED_TRACE("mode values of 0 count as 1");
        // These values are divisors in the mappings. Taken as 1 they give the unbinned positions:
        // row 2 + 8 - 4 = 6 for kb and kd, and row 8 for kf and kv.
        frame.mode().mode.HW_BinX = 0;
        frame.mode().mode.HW_BinY = 0;
        frame.mode().mode.dwBinX = 0;
        frame.mode().mode.dwBinY = 0;
        // The kv mapping takes its factor from the camera's mode, not from the frame's record.
        camera->modes[0].dwBinY = 0;
        OnePixel p(5, 8);
        expect_only(kb_CorrectBadPixels, frame, p, 5, 6);
        expect_only(kd_CorrectBadPixels, frame, p, 5, 6);
        expect_only(kf_CorrectBadPixels, frame, p, 5, 8);
        expect_only(kv_CorrectBadPixels, kv, p, 5, 8);
    }
    {
        SCOPED_TRACE("NULL records with a count of 5");
        BADPIXELSTATISTICS list{};
        // The count promises records that are not there, so the pointer has to be tested before
        // the count is used.
        list.record_count = 5;
        for (Op op : {kb_CorrectBadPixels, kv_CorrectBadPixels, kf_CorrectBadPixels, kd_CorrectBadPixels})
            EXPECT_EQ(correct(op, h, &list), 11);
        // Evaluating and setting such a list are accepted with 0, unlike correcting with it; the
        // camera then owns no records.
        EXPECT_EQ(kvEvaluateCorrectionPixels(h, &list, 0), 0);
        ASSERT_EQ(kvSetBadPixelsList(h, &list), 0);
        EXPECT_TRUE(own_records().empty());
    }
    {
        SCOPED_TRACE("negative or huge coordinates");
        frame.fill();
        kv.fill();
        // Taken once for all the calls below: none of them may change a byte of either frame.
        const std::vector<uint8_t> before = frame.bytes, kv_before = kv.bytes;
        // The values test the sign and the 32-bit limits: 0x7FFFFFFF would overflow a signed
        // 32-bit sum as soon as an origin is added, and the negative ones are stored as large
        // unsigned numbers.
        for (int64_t xy : {int64_t{-5}, int64_t{0x7FFFFFFF}, int64_t{0xFFFFFFF0}, int64_t{-0x7FFFFFFF}}) {
            // Each axis is out of range on its own with 3 on the other, then both together, so a
            // check of one axis cannot hide a gap in the other.
            OnePixel px(xy, 3), py(3, xy), pxy(xy, xy);
            for (OnePixel* p : {&px, &py, &pxy}) {
                for (Op op : {kb_CorrectBadPixels, kf_CorrectBadPixels, kd_CorrectBadPixels}) {
                    local->current_frame = &frame.record;
                    EXPECT_EQ(correct(op, h, &p->list), 0);
                }
                // The kv operation reads its geometry from the frame record, so the kv frame has
                // to be current before the call.
                local->current_frame = &kv.record;
                EXPECT_EQ(correct(kv_CorrectBadPixels, h, &p->list), 0);
                // The evaluation comes last because it sets n to 0, after which the corrections
                // would have nothing to average and the check would be empty.
                EXPECT_EQ(kvEvaluateCorrectionPixels(h, &p->list, 0), 0);
                EXPECT_EQ(p->records[0].n, 0u) << "no mask cell to correct from";
            }
        }
        EXPECT_EQ(frame.bytes, before);
        EXPECT_EQ(kv.bytes, kv_before);
    }
}

TEST_F(Correction, KbTableCorrectsTheCamerasOwnList) {
    reset();
    ASSERT_EQ(kb_InitFtbl(dev, camera), 0);
    ASSERT_NE(local->table.CorrectBadPixels, nullptr);
    // The fakes are put in after kb_InitFtbl, which fills the table.
    local->table.GetModeDescriptor = bptest::fake_GetModeDescriptor;
    local->table.GetModeSkipping = bptest::fake_GetModeSkipping;
    local->table.GetModeEx = bptest::fake_GetModeEx;
    // Gives the camera its own list, which the correction below uses when it is called without
    // one.
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 5, 6\n"), 0);
    Frame frame(128, 16);
    default_field(frame.mode());
    OnePixel expected(5, 6); // the evaluation's choice: right, left, below, above
    camera->bDoBPC = 0;
    // The lambda ignores the list from expect_only and passes null, so the result shows that the
    // camera's own list was used. It captures nothing and so converts to Op; correct treats it as
    // kb.
    expect_only([](void* handle, BADPIXELSTATISTICS*) { return kvCorrectBadPixels(handle, nullptr); }, frame, expected,
                5, 4);
}

TEST_F(Correction, KvTableCorrectsThroughTheKvMapping) {
    // With DoBPC on, kvUpdateFrame corrects through the family table: on a kv camera that must be the kv
    // mapping (vertical factor, row parity) over the kv frame record, not kb's mode records.
    reset();
    ASSERT_EQ(kv_InitFtbl(dev, camera), 0);
    local->table.GetModeDescriptor = bptest::fake_GetModeDescriptor;
    local->table.GetModeSkipping = bptest::fake_GetModeSkipping;
    local->table.GetModeEx = bptest::fake_GetModeEx;
    Frame frame(128, 16);
    // Mode 1 has factor 2, which together with the row parity sets the kv result apart from an
    // unscaled row.
    make_kv(frame, 1);
    OnePixel p(5, 6);
    // The final true tells the helper that this is a kv camera and frame, which it cannot see from
    // a lambda. Row 6 / 2 = 3 is odd while 6 is even, hence row 2.
    expect_only([](void* handle, BADPIXELSTATISTICS* list) { return kvCorrectBadPixels(handle, list); }, frame, p, 5, 2,
                true);
}

} // namespace
