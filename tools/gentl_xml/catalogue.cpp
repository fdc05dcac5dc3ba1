// The feature catalogue's data: every feature and register any section declares, the invalidators, the entry
// sets by family and the 31 compositions.
#include "catalogue.h"

namespace gentl_xml {

namespace {

using F = Family;

// Used for entries that every section declaring the feature gets. Those entries carry -1 in the
// count field, while an entry with a condition carries the number of sections expected to have it.
// Zero is such a number and not the same as -1: BayerBG8 has 0 because no composition uses the BG
// pixel set. The parameter is unnamed since only the signature matters, so the function can stand
// in the tables beside real conditions.
bool always(const Section&) {
    return true;
}
// Compares only the family and does not look at the composition, so the conditions built on it
// work without following the composition pointer.
bool family_is(const Section& s, F f) {
    return s.family == f;
}
// Tests one flag of the section's composition, such as kLine2 or kTriggerWidth. With several flags
// ORed into v, one of them being set is enough. The composition pointer is followed unchecked, so
// a section must have its composition attached before entry conditions run on it.
bool variant(const Section& s, unsigned v) {
    return (s.composition->variants & v) != 0;
}
// A composition has exactly one pixel set, so this asks whether that set is among those listed; an
// empty list gives false. P::None, which kdNoCore uses, appears in no list below, so that
// composition matches no pixel format. As in variant(), the composition pointer must be set.
bool pixels_in(const Section& s, std::initializer_list<Pixels> sets) {
    for (Pixels p : sets)
        if (s.composition->pixels == p) return true;
    return false;
}

// Builds the entries of the PixelFormat feature. It runs once, while the static table in
// features() is being initialised. The conditions are evaluated later, per section, and therefore
// capture nothing. The number that ends each entry is the sum of the section counts in
// composition_rows() over the compositions whose pixel set matches, so a change to a condition, a
// composition's pixel set or a row count must be carried through to these numbers.
std::vector<Entry> pixel_formats() {
    using P = Pixels;
    return {
        {"Mono8", "0x01080001",
         [](const Section& s) {
             // Mono8 is also offered by two of the colour sets, RG and GR, but not by GB, BG or
             // RGBayer. The count is MonoA 17 + MonoB 15 + Mono8Only 2 + RG 24 + GR 2 = 60.
             return pixels_in(s, {P::MonoA, P::MonoB, P::Mono8Only, P::RG, P::GR});
         },
         60},
        {"Mono10", "0x01100003",
         [](const Section& s) {
             // MonoA and MonoB differ only in Mono14, which MonoA alone has. MonoA covers 17
             // sections (12 kb, 1 kn, 4 Verdany) and MonoB 15 (2 kf, 13 kd), which gives the 32
             // here and the 17 at Mono14.
             return pixels_in(s, {P::MonoA, P::MonoB});
         },
         32},
        {"Mono12", "0x01100005",
         [](const Section& s) {
             return pixels_in(s, {P::MonoA, P::MonoB});
         },
         32},
        {"Mono14", "0x01100025", [](const Section& s) { return pixels_in(s, {P::MonoA}); }, 17},
        {"BayerGR8", "0x01080008", [](const Section& s) { return pixels_in(s, {P::GR}); }, 2},
        {"BayerGR10", "0x0110000C", [](const Section& s) { return pixels_in(s, {P::GR}); }, 2},
        {"BayerGR12", "0x01100010", [](const Section& s) { return pixels_in(s, {P::GR}); }, 2},
        {"BayerRG8", "0x01080009",
         [](const Section& s) {
             // RG and RGBayer share the three BayerRG formats, hence 24 + 3 = 27 for each. They
             // are separate sets because RGBayer, used by the kf colour compositions, has neither
             // Mono8 nor RGB8Planar.
             return pixels_in(s, {P::RG, P::RGBayer});
         },
         27},
        {"BayerRG10", "0x0110000D",
         [](const Section& s) {
             return pixels_in(s, {P::RG, P::RGBayer});
         },
         27},
        {"BayerRG12", "0x01100011",
         [](const Section& s) {
             return pixels_in(s, {P::RG, P::RGBayer});
         },
         27},
        {"BayerGB8", "0x0108000A", [](const Section& s) { return pixels_in(s, {P::GB}); }, 6},
        {"BayerGB10", "0x0110000E", [](const Section& s) { return pixels_in(s, {P::GB}); }, 6},
        {"BayerGB12", "0x01100012", [](const Section& s) { return pixels_in(s, {P::GB}); }, 6},
        {"BayerBG8", "0x0108000B", [](const Section& s) { return pixels_in(s, {P::BG}); }, 0},
        {"BayerBG10", "0x0110000F", [](const Section& s) { return pixels_in(s, {P::BG}); }, 0},
        {"BayerBG12", "0x01100013", [](const Section& s) { return pixels_in(s, {P::BG}); }, 0},
        {"BGRA8Packed", "0x02200017",
         [](const Section& s) {
             // Lists every colour set, so a new colour set has to be added here as well to get
             // BGRA8Packed. The count is RG 24 + GR 2 + GB 6 + BG 0 + RGBayer 3 = 35.
             return pixels_in(s, {P::RG, P::GR, P::GB, P::BG, P::RGBayer});
         },
         35},
        {"RGB8Planar", "0x02180021",
         [](const Section& s) {
             // Narrower than BGRA8Packed: GB, BG and RGBayer are left out, so the count is 24 + 2
             // = 26.
             return pixels_in(s, {P::RG, P::GR});
         },
         26},
    };
}

// Builds the 16 entries of colorCorrectionMatrixSelect by pairing two parallel arrays. The matrix
// is numbered row by row, so the value is row * 4 + column: CCMatrix21 stands at index 2 * 4 + 1 =
// 9 and gets the value "9". Reordering one array without the other would make a name select a
// different matrix element.
std::vector<Entry> colour_matrix_entries() {
    static const char* const names[16] = {
        "CCMatrix00", "CCMatrix01", "CCMatrix02", "CCMatrix03", "CCMatrix10", "CCMatrix11", "CCMatrix12", "CCMatrix13",
        "CCMatrix20", "CCMatrix21", "CCMatrix22", "CCMatrix23", "CCMatrix30", "CCMatrix31", "CCMatrix32", "CCMatrix33"};
    // The values are text because entries hold their value as a string, as the hexadecimal pixel
    // format codes do. Keeping them as literals means the pointers stay valid after the function
    // returns, which a string formatted in the loop and held only by pointer would not.
    static const char* const values[16] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                           "8", "9", "10", "11", "12", "13", "14", "15"};
    std::vector<Entry> entries;
    // The bound must equal the length of both arrays. An initialiser with fewer than 16 strings
    // would still compile and leave null pointers at the end, which this loop would then pass on
    // as names or values.
    for (int i = 0; i < 16; ++i)
        entries.push_back({names[i], values[i], always, -1});
    return entries;
}

// These named conditions let the table rows in features() refer to a family without a lambda on
// every line. Verdany has 4 + 4 + 1 + 1 + 1 + 1 = 12 sections, and all of them declare the
// features whose entries use this condition, so the count beside it is 12 throughout.
bool verdany(const Section& s) {
    return family_is(s, F::Verdany);
}
// The family has 24 sections, but the count beside this condition depends on the feature. The
// FrameBurst entries of TriggerSelector say 23, because kdNoCore does not declare that feature,
// and the LED entries say 3, because only kdMonoLed (2 sections) and kdColourLed (1) have the LED
// group.
bool kd(const Section& s) {
    return family_is(s, F::kd);
}
// Covers the 5 kf and 12 Verdany sections, hence the 17 beside Line3, Line4 and UserOutput1 to
// UserOutput3. Line2 reaches 19 because its own condition adds the 2 kb sections that carry
// kLine2.
bool kf_or_verdany(const Section& s) {
    return family_is(s, F::kf) || verdany(s);
}

} // namespace

// Turns the enumerator into its text form. The result points to a string literal, so the caller
// neither frees it nor has to copy it.
const char* family_name(Family family) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a family is added.
    switch (family) {
    case F::kb:
        return "kb";
    case F::kn:
        return "kn";
    case F::kf:
        return "kf";
    case F::kd:
        return "kd";
    case F::Verdany:
        return "Verdany";
    }
    // Reached only with a value that is none of the enumerators above, for example one cast from
    // an integer. It keeps the function from running off its end without returning a value.
    return "?";
}

// Features refer to a category by its name string, so a category can be renamed only together with
// the first field of each of its features. The features stand in the same category order as this
// list. A category may be present without any feature in features(), as EventControl is. The list
// is built on the first call, and every later call returns the same object.
const std::vector<Category>& categories() {
    static const std::vector<Category> list = {
        {"DeviceControl", "Beginner", "Device information and control"},
        {"ImageFormatControl", "Beginner", "Image size, region and pixel format"},
        {"AcquisitionControl", "Beginner", "Acquisition, exposure and trigger"},
        {"DigitalIOControl", "Beginner", "Digital input and output lines"},
        {"CounterAndTimerControl", "Expert", "Counters and timers"},
        {"EventControl", "Beginner", "Event notification"},
        {"AnalogControl", "Beginner", "Gain, white balance and colour"},
        {"LUTControl", "Beginner", "Look-up table"},
        {"TransportLayerControl", "Beginner", "Transport layer"},
        {"UserSetControl", "Beginner", "User sets and payload"},
        {"FileAccessControl", "Beginner", "File access"},
        {"ColorTransformationControl", "Beginner", "Colour correction matrix"},
        {"ActionControl", "Guru", "Action commands"},
        {"LEDControl", "Beginner", "Status LEDs"},
    };
    return list;
}

// The table that ties the others together, by name: the value register and the lock register name
// registers, while a bound is either a literal or a register name, as with ExposureTime, which
// runs from "0" to "ExposureTimeMaxReg". String features have no value register, only commands
// have a command value, and enumerations and booleans leave the access empty. Entries may repeat a
// value if no section gets both: LED1 and KD_STATUS1 are both "1", but one is for Verdany and the
// other for kd. Fields are positional, so an omitted nullptr shifts everything after it.
const std::vector<Feature>& features() {
    // clang-format off
    static const std::vector<Feature> list = {
        // category, name, kind, namespace, display name, visibility, access, streamable, value register,
        // min, max, inc, representation, command value, group, sections, entries, description
        {"DeviceControl", "DeviceVendorName", Kind::StringReg, "Standard", nullptr, "Invisible", "RO", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 67, {}, "Name of the manufacturer of the camera."},
        {"DeviceControl", "DeviceModelName", Kind::StringReg, "Standard", nullptr, "Invisible", "RO", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 67, {}, "Model name of the camera."},
        {"DeviceControl", "DeviceManufacturerInfo", Kind::StringReg, "Standard", nullptr, "Invisible", "RO", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 68, {}, "Further information from the manufacturer about the camera."},
        {"DeviceControl", "DeviceFirmwareVersion", Kind::StringReg, "Standard", nullptr, "Invisible", "RO", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Version of the camera's firmware."},
        {"DeviceControl", "DeviceID", Kind::StringReg, "Standard", nullptr, "Invisible", "RO", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Serial number of the camera."},
        {"DeviceControl", "DeviceUserID", Kind::StringReg, "Standard", nullptr, "Invisible", "RW", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kUsb3Stream, 24, {}, "Name that the user gives the camera, kept in the camera."},
        {"DeviceControl", "DeviceTemperatureSelector", Kind::Enumeration, "Custom", "Temperature Selector", "Expert", "", true, "DeviceTemperatureSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kTemperature, 43,
         {{"Sensor", "0", always, -1}, {"Housing", "1", always, -1}}, "Selects where DeviceTemperature is measured."},
        {"DeviceControl", "DeviceTemperature", Kind::Float, "Custom", "Temperature", "Expert", "RO", false, "DeviceTemperatureReg", nullptr, nullptr, nullptr, nullptr, nullptr, kTemperature, 43, {}, "Temperature at the selected place, in degrees Celsius."},
        {"DeviceControl", "CoolingEnable", Kind::Boolean, "Custom", "Enable Cooling", "Guru", "", true, "CoolingEnableReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCooling, 20, {}, "Switches the sensor cooling on or off."},
        {"DeviceControl", "TargetTemperature", Kind::Float, "Custom", "Cooling Target Temp.", "Guru", "RW", true, "TargetTemperatureReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCooling, 20, {}, "Temperature the cooling holds the sensor at, in degrees Celsius."},
        {"DeviceControl", "TLParamsLocked", Kind::Integer, "Standard", "TLParamsLocked", "Invisible", "RW", false, "TLParamsLockedReg", "0", "1", nullptr, "PureNumber", nullptr, kCore, 70, {}, "Set by the transport layer while parameters must not change."},
        {"DeviceControl", "DeviceLinkThroughputLimit", Kind::Integer, "Standard", "DeviceLinkThroughputLimit", "Expert", "RW", false, "DeviceLinkThroughputLimitReg", "DeviceLinkThroughputLimitMinReg", "DeviceLinkThroughputLimitMaxReg", nullptr, "PureNumber", nullptr, kUsb3Stream, 26, {}, "Limit of the bandwidth the camera uses on its link."},

        {"ImageFormatControl", "SensorWidth", Kind::Integer, "Standard", "Sensor Width", "Expert", "RO", false, "SensorWidthReg", nullptr, nullptr, nullptr, "PureNumber", nullptr, kCore, 69, {}, "Width of the sensor in pixels."},
        {"ImageFormatControl", "SensorHeight", Kind::Integer, "Standard", "Sensor Height", "Expert", "RO", false, "SensorHeightReg", nullptr, nullptr, nullptr, "PureNumber", nullptr, kCore, 69, {}, "Height of the sensor in pixels."},
        {"ImageFormatControl", "Width", Kind::Integer, "Standard", "Width", "Beginner", "RW", true, "WidthReg", "WidthMinReg", "WidthMaxReg", "WidthIncReg", "Linear", nullptr, kCore, 69, {}, "Width of the image in pixels."},
        {"ImageFormatControl", "Height", Kind::Integer, "Standard", "Height", "Beginner", "RW", true, "HeightReg", "HeightMinReg", "HeightMaxReg", "HeightIncReg", "Linear", nullptr, kCore, 69, {}, "Height of the image in pixels."},
        {"ImageFormatControl", "PixelFormat", Kind::Enumeration, "Standard", "Pixel Format", "Beginner", "", true, "PixelFormatReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, pixel_formats(), "Format of the pixels the camera delivers."},
        {"ImageFormatControl", "BinningHorizontal", Kind::Integer, "Standard", "Horizontal Binning", "Expert", "RW", true, "BinningHorizontalReg", "1", "BinningHorizontalMaxReg", "1", "Linear", nullptr, kBinning, 67, {}, "Number of horizontal pixels combined into one."},
        {"ImageFormatControl", "BinningVertical", Kind::Integer, "Standard", "Vertical Binning", "Expert", "RW", true, "BinningVerticalReg", "1", "BinningVerticalMaxReg", "1", "Linear", nullptr, kBinning, 67, {}, "Number of vertical pixels combined into one."},
        {"ImageFormatControl", "DecimationHorizontal", Kind::Integer, "Standard", "Horizontal Decimation", "Expert", "RW", true, "DecimationHorizontalReg", "1", "DecimationHorizontalMaxReg", "1", "Linear", nullptr, kDecimation, 21, {}, "Horizontal sub-sampling factor."},
        {"ImageFormatControl", "DecimationVertical", Kind::Integer, "Standard", "Vertical Decimation", "Expert", "RW", true, "DecimationVerticalReg", "1", "DecimationVerticalMaxReg", "1", "Linear", nullptr, kDecimation, 21, {}, "Vertical sub-sampling factor."},
        {"ImageFormatControl", "OffsetX", Kind::Integer, "Standard", "X Offset", "Beginner", "RW", true, "OffsetXReg", "0", "OffsetXMaxReg", "OffsetXIncReg", "Linear", nullptr, kCore, 69, {}, "Horizontal offset of the image from the sensor's origin, in pixels."},
        {"ImageFormatControl", "OffsetY", Kind::Integer, "Standard", "Y Offset", "Beginner", "RW", true, "OffsetYReg", "0", "OffsetYMaxReg", "OffsetYIncReg", "Linear", nullptr, kCore, 69, {}, "Vertical offset of the image from the sensor's origin, in pixels."},

        {"AcquisitionControl", "AcquisitionMode", Kind::Enumeration, "Standard", "Acquisition Mode", "Beginner", "", true, "AcquisitionModeReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 70,
         {{"Continuous", "2", always, -1}}, "Acquisition mode of the camera."},
        {"AcquisitionControl", "AcquisitionStart", Kind::Command, "Standard", "Acquisition Start", "Beginner", "WO", false, "AcquisitionStartReg", nullptr, nullptr, nullptr, nullptr, "1", kCore, 69, {}, "Starts the acquisition."},
        {"AcquisitionControl", "AcquisitionStop", Kind::Command, "Standard", "Acquisition Stop", "Beginner", "WO", false, "AcquisitionStopReg", nullptr, nullptr, nullptr, nullptr, "0", kCore, 69, {}, "Stops the acquisition."},
        {"AcquisitionControl", "ExposureMode", Kind::Enumeration, "Standard", "Exposure Mode", "Beginner", "", true, "ExposureModeReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 70,
         {{"Timed", "1", always, -1}, {"TriggerWidth", "2", [](const Section& s) { return kd(s) && variant(s, kTriggerWidth); }, 4}}, "How the exposure time is set."},
        {"AcquisitionControl", "ExposureTime", Kind::Integer, "Standard", "Exposure Time", "Beginner", "RW", false, "ExposureTimeReg", "0", "ExposureTimeMaxReg", nullptr, "Linear", nullptr, kCore, 69, {}, "Exposure time in microseconds."},
        {"AcquisitionControl", "TriggerSelector", Kind::Enumeration, "Standard", "Trigger Selector", "Beginner", "", true, "TriggerSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kTriggerSelector, 59,
         {{"FrameStart", "0", always, -1},
          {"ExposureActive", "1", [](const Section& s) { return kd(s) && !variant(s, kNoExposureActive); }, 15},
          {"FrameBurstStart", "2", kd, 23},
          {"FrameBurstActive", "3", kd, 23}}, "Selects the trigger that the trigger features configure."},
        {"AcquisitionControl", "TriggerMode", Kind::Enumeration, "Standard", "Trigger Mode", "Beginner", "", true, "TriggerModeReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"Off", "0", always, -1}, {"On", "1", always, -1}}, "Switches the selected trigger on or off."},
        {"AcquisitionControl", "TriggerSoftware", Kind::Command, "Standard", "Generate Software Trigger", "Beginner", "WO", false, "TriggerSoftwareReg", nullptr, nullptr, nullptr, nullptr, "1", kCore, 69, {}, "Sends a software trigger."},
        {"AcquisitionControl", "TriggerSource", Kind::Enumeration, "Standard", "Trigger Source", "Beginner", "", true, "TriggerSourceReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"Software", "0", always, -1},
          {"Line1", "1", always, -1},
          {"Line2", "2", verdany, 12},
          {"Line3", "3", verdany, 12},
          {"Line4", "4", verdany, 12}}, "Source of the selected trigger."},
        {"AcquisitionControl", "TriggerActivation", Kind::Enumeration, "Standard", "Trigger Activation", "Beginner", "", true, "TriggerActivationReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"RisingEdge", "0", always, -1}, {"FallingEdge", "1", always, -1}}, "Edge of the trigger signal that triggers."},
        {"AcquisitionControl", "AcquisitionFrameRate", Kind::Float, "Standard", "Frame rate", "Beginner", "RW", false, "AcquisitionFrameRateReg", "AcquisitionFrameRateMinReg", "AcquisitionFrameRateMaxReg", nullptr, nullptr, nullptr, kUsb3Stream, 25, {}, "Frame rate in frames per second."},
        {"AcquisitionControl", "AcquisitionTimeout", Kind::Integer, "Custom", "Acquisition Timeout", "Beginner", "RW", false, "AcquisitionTimeoutReg", "0", "1000000", nullptr, "PureNumber", nullptr, kCore, 69, {}, "How long the producer waits for an image, in milliseconds."},
        {"AcquisitionControl", "AEAGEnable", Kind::Boolean, "Custom", "Enable auto exposure/gain", "Guru", "", false, "AEAGEnableReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Switches automatic exposure and gain on or off."},
        {"AcquisitionControl", "AEAGExpPrio", Kind::Float, "Custom", "Auto exposure/gain exposure priority", "Guru", "RW", true, "AEAGExpPrioReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Share of the correction that the automatic control puts into the exposure."},
        {"AcquisitionControl", "AEAGExpLim", Kind::Integer, "Custom", "Auto exposure/gain exposure limit", "Guru", "RW", true, "AEAGExpLimReg", "AEAGExpLimMinReg", "AEAGExpLimMaxReg", nullptr, "Linear", nullptr, kCore, 69, {}, "Longest exposure the automatic control sets, in microseconds."},
        {"AcquisitionControl", "AEAGGainLim", Kind::Float, "Custom", "Auto exposure/gain gain limit", "Guru", "RW", true, "AEAGGainLimReg", "AEAGGainLimMinReg", "AEAGGainLimMaxReg", nullptr, nullptr, nullptr, kCore, 69, {}, "Highest gain the automatic control sets."},
        {"AcquisitionControl", "AEAGLevel", Kind::Integer, "Custom", "Auto exposure/gain intensity level", "Guru", "RW", true, "AEAGLevelReg", "AEAGLevelMinReg", "AEAGLevelMaxReg", nullptr, "Linear", nullptr, kCore, 69, {}, "Mean intensity the automatic control aims at."},
        {"AcquisitionControl", "BadpixelCorrection", Kind::Boolean, "Custom", "Badpixel Correction", "Guru", "", false, "BadpixelCorrectionReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Switches the correction of the camera's known bad pixels on or off.", "BadpixelCorrectionLockedReg"},
        {"AcquisitionControl", "AcquisitionTransportBufferSize", Kind::Integer, "Custom", "Acquisition Transport Buffer Size", "Guru", "RW", false, "AcquisitionTransportBufferSizeReg", "AcquisitionTransportBufferSizeMinReg", "AcquisitionTransportBufferSizeMaxReg", "1024", "Linear", nullptr, kUsb3Stream, 25, {}, "Size of one transport buffer in bytes."},
        {"AcquisitionControl", "AcquisitionBuffersQueueSize", Kind::Integer, "Custom", "Acquisition Buffers Queue Size", "Guru", "RW", false, "AcquisitionBuffersQueueSizeReg", "AcquisitionBuffersQueueSizeMinReg", "AcquisitionBuffersQueueSizeMaxReg", "1", "Linear", nullptr, kUsb3Stream, 25, {}, "Number of transport buffers queued at once."},
        {"AcquisitionControl", "AcquisitionBurstFrameCount", Kind::Integer, "Custom", "Acquisition Burst Frame Count", "Guru", "RW", false, "AcquisitionBurstFrameCountReg", "AcquisitionBurstFrameCountMinReg", "AcquisitionBurstFrameCountMaxReg", "1", "Linear", nullptr, kUsb3Stream, 24, {}, "Number of frames one burst trigger acquires."},

        {"DigitalIOControl", "LineSelector", Kind::Enumeration, "Standard", "Line Selector", "Expert", "", true, "LineSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"Line1", "0", always, -1},
          {"Line2", "1", [](const Section& s) { return kf_or_verdany(s) || (s.family == F::kb && variant(s, kLine2)); }, 19},
          {"Line3", "2", kf_or_verdany, 17},
          {"Line4", "3", kf_or_verdany, 17},
          {"Line5", "4", verdany, 12},
          {"Line6", "5", verdany, 12},
          {"Line7", "6", verdany, 12},
          {"Line8", "7", verdany, 12}}, "Selects the line that the line features configure."},
        {"DigitalIOControl", "LineMode", Kind::Enumeration, "Standard", "Line Mode", "Expert", "", true, "LineModeReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"Input", "0", always, -1}, {"Output", "1", always, -1}}, "Whether the selected line is an input or an output."},
        {"DigitalIOControl", "LineInverter", Kind::Boolean, "Standard", "Line Inverter", "Beginner", "", false, "LineInverterReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Inverts the signal of the selected line."},
        {"DigitalIOControl", "LineStatus", Kind::Boolean, "Standard", "Line Status", "Expert", "", false, "LineStatusReg", nullptr, nullptr, nullptr, nullptr, nullptr, kLineStatus, 40, {}, "Level of the selected line."},
        {"DigitalIOControl", "LineSource", Kind::Enumeration, "Standard", "Line Source", "Expert", "", true, "LineSourceReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"Off", "0", always, -1},
          {"FrameActive", "2", always, -1},
          {"ExposureActive", "4", always, -1},
          {"UserOutput0", "100", always, -1, "LineSourceUserOutput0Available"},
          {"UserOutput1", "101", kf_or_verdany, 17, "LineSourceUserOutput1Available"},
          {"UserOutput2", "102", kf_or_verdany, 17, "LineSourceUserOutput2Available"},
          {"UserOutput3", "103", kf_or_verdany, 17, "LineSourceUserOutput3Available"}}, "Signal that drives the selected output line."},
        {"DigitalIOControl", "LineFormat", Kind::Enumeration, "Standard", "Line Format", "Expert", "", true, "LineFormatReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"OptoCoupled", "0", always, -1}}, "Electrical format of the selected line."},
        {"DigitalIOControl", "UserOutputSelector", Kind::Enumeration, "Standard", "User Output Selector", "Beginner", "", true, "UserOutputSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"UserOutput0", "1", always, -1},
          {"UserOutput1", "2", kf_or_verdany, 17},
          {"UserOutput2", "3", kf_or_verdany, 17},
          {"UserOutput3", "4", kf_or_verdany, 17}}, "Selects the user output that UserOutputValue sets."},
        {"DigitalIOControl", "UserOutputValue", Kind::Boolean, "Standard", "User Output Value", "Expert", "", false, "UserOutputValueReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69, {}, "Level of the selected user output."},

        {"AnalogControl", "BalanceWhiteAuto", Kind::Enumeration, "Standard", "Balance White Auto", "Expert", "", true, "BalanceWhiteAutoReg", nullptr, nullptr, nullptr, nullptr, nullptr, kColour, 34,
         {{"Off", "0", always, -1}, {"Once", "1", always, -1}, {"Continuous", "2", always, -1}}, "Automatic white balance."},
        {"AnalogControl", "GainSelector", Kind::Enumeration, "Standard", "Gain Selector", "Beginner", "", true, "GainSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kCore, 69,
         {{"All", "0", always, -1}}, "Selects the gain that Gain sets."},
        {"AnalogControl", "Gain", Kind::Float, "Standard", "Gain", "Beginner", "RW", false, "GainReg", "GainMinReg", "GainMaxReg", nullptr, nullptr, nullptr, kCore, 69, {}, "Gain in decibels."},
        {"AnalogControl", "WhiteBalanceRed", Kind::Float, "Custom", "White Balance Red", "Guru", "RW", false, "WhiteBalanceRedReg", "WhiteBalanceRedMinReg", "WhiteBalanceRedMaxReg", nullptr, nullptr, nullptr, kColour, 34, {}, "White-balance factor of the red pixels."},
        {"AnalogControl", "WhiteBalanceGreen", Kind::Float, "Custom", "White Balance Green", "Guru", "RW", false, "WhiteBalanceGreenReg", "0", "8", nullptr, nullptr, nullptr, kColour, 34, {}, "White-balance factor of the green pixels."},
        {"AnalogControl", "WhiteBalanceBlue", Kind::Float, "Custom", "White Balance Blue", "Guru", "RW", false, "WhiteBalanceBlueReg", "0", "8", nullptr, nullptr, nullptr, kColour, 34, {}, "White-balance factor of the blue pixels."},
        {"AnalogControl", "GammaY", Kind::Float, "Custom", "GammaY", "Guru", "RW", false, "GammaYReg", "GammaYMinReg", "GammaYMaxReg", nullptr, nullptr, nullptr, kColour, 34, {}, "Gamma of the luminance."},
        {"AnalogControl", "GammaC", Kind::Float, "Custom", "GammaC", "Guru", "RW", false, "GammaCReg", "GammaCMinReg", "GammaCMaxReg", nullptr, nullptr, nullptr, kColour, 34, {}, "Gamma of the chrominance."},
        {"AnalogControl", "Sharpness", Kind::Float, "Custom", "Sharpness", "Guru", "RW", false, "SharpnessReg", "-4", "4", nullptr, nullptr, nullptr, kColour, 33, {}, "Sharpening of the colour image."},

        {"LUTControl", "LUTEnable", Kind::Boolean, "Standard", "LUT Enable", "Expert", "", false, "LUTEnableReg", nullptr, nullptr, nullptr, nullptr, nullptr, kLut, 12, {}, "Switches the look-up table on or off."},
        {"LUTControl", "LUTIndex", Kind::Integer, "Standard", "LUT Index", "Guru", "RW", false, "LUTIndexReg", "0", "LUTIndexMaxReg", nullptr, "Linear", nullptr, kLut, 12, {}, "Index of the look-up table entry that LUTValue accesses."},
        {"LUTControl", "LUTValue", Kind::Integer, "Standard", "LUT Value", "Guru", "RW", false, "LUTValueReg", "0", "LUTValueMaxReg", nullptr, "Linear", nullptr, kLut, 12, {}, "Value of the selected look-up table entry."},

        {"UserSetControl", "PayloadSize", Kind::Integer, "Standard", "Payload Size", "Expert", "RO", false, "PayloadSizeReg", nullptr, nullptr, nullptr, "PureNumber", nullptr, kCore, 70, {}, "Number of bytes of one image."},

        {"ColorTransformationControl", "colorCorrectionMatrixSelect", Kind::Enumeration, "Custom", "Color correction matrix select", "Guru", "", true, "colorCorrectionMatrixSelectReg", nullptr, nullptr, nullptr, nullptr, nullptr, kColourCorrection, 34, colour_matrix_entries(), "Selects the element of the colour correction matrix that colorMatrixValue accesses."},
        {"ColorTransformationControl", "colorMatrixValue", Kind::Float, "Custom", "Color correction matrix value", "Guru", "RW", true, "colorMatrixValueReg", "0", "1", nullptr, nullptr, nullptr, kColourCorrection, 37, {}, "Value of the selected element of the colour correction matrix."},

        {"LEDControl", "LEDSelector", Kind::Enumeration, "Custom", "LED Selector", "Expert", "", true, "LEDSelectorReg", nullptr, nullptr, nullptr, nullptr, nullptr, kLed, 15,
         {{"LED0", "0", verdany, 12}, {"LED1", "1", verdany, 12}, {"KD_STATUS1", "1", kd, 3}, {"KD_STATUS2", "2", kd, 3}, {"KD_POWER", "3", kd, 3}}, "Selects the LED that LEDSource sets."},
        {"LEDControl", "LEDSource", Kind::Enumeration, "Custom", "LED Source", "Expert", "", true, "LEDSourceReg", nullptr, nullptr, nullptr, nullptr, nullptr, kLed, 15,
         {{"LinkHeartBeat", "0", verdany, 12},
          {"TriggerDetect", "1", verdany, 12},
          {"ExternalEvent", "2", verdany, 12},
          {"Streaming", "3", verdany, 12},
          {"Integration", "4", verdany, 12},
          {"IsAcquiring", "5", always, -1},
          {"LinkOK", "6", verdany, 12},
          {"Off", "7", always, -1},
          {"On", "8", always, -1}}, "What the selected LED shows."},
    };
    // clang-format on
    return list;
}

// Builds the list from registers.inc, where each REGISTER line becomes one element. The type
// argument is written as a bare enumerator name, since the macro puts RegType:: in front of it.
// Other tables refer to these registers by their name strings, which the compiler cannot check, so
// a rename has to be repeated in features(), invalidations() and availability_nodes().
const std::vector<Register>& registers() {
    // The include sits inside the braces of the initialiser, so registers.inc can hold only
    // REGISTER lines, comments and preprocessor directives. The macro supplies the comma after
    // each element; another one after a REGISTER line would be a syntax error. The macro is
    // undefined right after the include, so the name does not leak into the rest of the file.
    static const std::vector<Register> list = {
#define REGISTER(name, address, type, length, access, sections)                                                        \
    {name, address, RegType::type, length, access, sections},
#include "registers.inc"
#undef REGISTER
    };
    return list;
}

// Each row pairs the registers that go stale with the registers that make them so, and every
// register on the left gets the whole list on the right. In GenApi, a change to an invalidator
// discards the cached value of the dependent register. That is why a selected value lists its
// selector: without LUTIndexReg, LUTValueReg could still show the entry of the previous index. The
// relation runs one way, so a mutual dependency needs two rows, as PixelFormatReg and
// PayloadSizeReg have. A register appears on the left of one row only, so extend its row instead
// of adding a second.
const std::vector<Invalidation>& invalidations() {
    // A register is invalidated by each register of its list that its section declares.
    static const std::vector<Invalidation> list = {
        {{"WidthReg", "WidthMinReg", "WidthMaxReg", "WidthIncReg", "HeightReg", "HeightMinReg", "HeightMaxReg",
          "HeightIncReg", "OffsetXReg", "OffsetXMaxReg", "OffsetXIncReg", "OffsetYReg", "OffsetYMaxReg",
          "OffsetYIncReg"},
         {"BinningHorizontalReg", "BinningVerticalReg", "PayloadSizeReg", "DecimationHorizontalReg",
          "DecimationVerticalReg"}},
        {{"PixelFormatReg"}, {"PayloadSizeReg"}},
        {{"BinningHorizontalReg", "BinningHorizontalMaxReg"},
         {"BinningVerticalReg", "HeightReg", "OffsetXReg", "OffsetYReg", "PayloadSizeReg", "WidthReg",
          "DecimationHorizontalReg", "DecimationVerticalReg"}},
        {{"BinningVerticalReg", "BinningVerticalMaxReg"},
         {"BinningHorizontalReg", "HeightReg", "OffsetXReg", "OffsetYReg", "PayloadSizeReg", "WidthReg"}},
        {{"DecimationHorizontalReg", "DecimationHorizontalMaxReg"},
         {"BinningHorizontalReg", "BinningVerticalReg", "DecimationVerticalReg", "HeightReg", "OffsetXReg",
          "OffsetYReg", "PayloadSizeReg", "WidthReg"}},
        {{"DecimationVerticalReg", "DecimationVerticalMaxReg"},
         {"BinningHorizontalReg", "BinningVerticalReg", "DecimationHorizontalReg", "HeightReg", "OffsetXReg",
          "OffsetYReg", "PayloadSizeReg", "WidthReg"}},
        {{"ExposureTimeReg", "ExposureTimeMaxReg"}, {"AcquisitionFrameRateReg"}},
        {{"AcquisitionFrameRateReg", "AcquisitionFrameRateMinReg", "AcquisitionFrameRateMaxReg"},
         {"BinningHorizontalReg", "BinningVerticalReg", "DecimationHorizontalReg", "DecimationVerticalReg",
          "ExposureTimeReg", "HeightReg", "WidthReg", "DeviceLinkThroughputLimitReg"}},
        {{"PayloadSizeReg"},
         {"BinningHorizontalReg", "BinningVerticalReg", "HeightReg", "OffsetXReg", "OffsetYReg", "PixelFormatReg",
          "WidthReg", "DecimationHorizontalReg", "DecimationVerticalReg"}},
        {{"LineModeReg", "LineFormatReg"}, {"LineSelectorReg"}},
        {{"LineInverterReg"}, {"LineSelectorReg", "UserOutputSelectorReg", "UserOutputValueReg"}},
        {{"LineStatusReg"},
         {"LineInverterReg", "LineModeReg", "LineSelectorReg", "LineSourceReg", "UserOutputSelectorReg",
          "UserOutputValueReg"}},
        {{"LineSourceReg"}, {"LineSelectorReg", "UserOutputSelectorReg", "UserOutputValueReg"}},
        {{"UserOutputSelectorReg"}, {"UserOutputValueReg"}},
        {{"UserOutputValueReg"}, {"UserOutputSelectorReg", "LineSourceReg"}},
        {{"colorMatrixValueReg"}, {"colorCorrectionMatrixSelectReg"}},
        {{"DeviceTemperatureReg"}, {"DeviceTemperatureSelectorReg"}},
        {{"LUTValueReg", "LUTValueMaxReg"}, {"LUTIndexReg"}},
        {{"LEDSourceReg"}, {"LEDSelectorReg"}},
        // The minimum follows the mode's bit depth, which the pixel format picks.
        {{"DeviceLinkThroughputLimitMinReg"}, {"PixelFormatReg"}},
    };
    return list;
}

// Each node gives its name, the variable in its formula, the register that the variable reads, and
// the formula, in which a single = compares. The LineSource entries refer to the nodes by name.
// The numbering differs between features: UserOutput2 is 102 in LineSource and 3 in
// UserOutputSelector, yet its formula tests for 2, because Line3 has the LineSelector value 2.
// With Line5 to Line8 of Verdany selected (values 4 to 7), none of the four formulas holds, so no
// user output is available there.
const std::vector<AvailabilityNode>& availability_nodes() {
    // A line is driven by its own user output only: UserOutputN (N from 0) on Line N + 1, whose LineSelector
    // value is N.
    static const std::vector<AvailabilityNode> list = {
        {"LineSourceUserOutput0Available", "LINE", "LineSelectorReg", "LINE = 0"},
        {"LineSourceUserOutput1Available", "LINE", "LineSelectorReg", "LINE = 1"},
        {"LineSourceUserOutput2Available", "LINE", "LineSelectorReg", "LINE = 2"},
        {"LineSourceUserOutput3Available", "LINE", "LineSelectorReg", "LINE = 3"},
    };
    return list;
}

// Each row holds a family and the number of its sections that share the row. Compositions refer to
// a row by its position counted from 1, so the first element is row 1 and {F::kn, 1} is row 9;
// inserting a row in the middle shifts every later reference. The counts add up to 28 kb + 1 kn +
// 5 kf + 24 kd + 12 Verdany = 70, which is the section count of the features that every
// composition has, such as PayloadSize.
const std::vector<CompositionRow>& composition_rows() {
    // In row order: kb (8 rows), kn, kf (3), kd (11), Verdany (6).
    static const std::vector<CompositionRow> rows = {
        {F::kb, 9},      {F::kb, 5},      {F::kb, 2},      {F::kb, 6},      {F::kb, 2},      {F::kb, 2},
        {F::kb, 1},      {F::kb, 1},      {F::kn, 1},      {F::kf, 2},      {F::kf, 2},      {F::kf, 1},
        {F::kd, 7},      {F::kd, 6},      {F::kd, 2},      {F::kd, 2},      {F::kd, 1},      {F::kd, 1},
        {F::kd, 1},      {F::kd, 1},      {F::kd, 1},      {F::kd, 1},      {F::kd, 1},      {F::Verdany, 4},
        {F::Verdany, 4}, {F::Verdany, 1}, {F::Verdany, 1}, {F::Verdany, 1}, {F::Verdany, 1},
    };
    return rows;
}

// A composition states what a section declares: its name, its row, the feature groups, features
// added by name, features removed by name, the pixel set and the variant flags. The section counts
// in features() follow from this. Sharpness belongs to the colour group with 34 sections, and
// kfColourNoSharpness removes it from one, which leaves 33. colorMatrixValue has the 34 of its
// group plus 2 from kdMonoMatrix and 1 from kdColourRGMatrixDecimation, which makes 37. The added
// and removed names must match features() exactly, as the compiler does not compare them.
const std::vector<Composition>& compositions() {
    // Binning is left out because the two DecimationOnly compositions, rows 21 and 22, have
    // decimation without it; the others add it themselves. kdNoCore does not use this base at all:
    // it has no groups and names its five features one by one.
    constexpr unsigned kKdBase = kCore | kTriggerSelector | kTemperature | kLineStatus | kUsb3Stream;
    // The streaming group is not part of this base, since only verdanyColourStream has all of it.
    // verdanyMono8Stream and verdanyColourLimit add single features of that group by name instead.
    // This base is the only place that brings in the LUT group, so a group added here reaches all
    // 12 Verdany sections.
    constexpr unsigned kVerdanyBase =
        kCore | kBinning | kDecimation | kTriggerSelector | kTemperature | kCooling | kLineStatus | kLut | kLed;
    // The two colour groups go together in every composition that has either of them. They do not
    // follow from the pixel set: kdColourRGMatrixDecimation uses the RG formats without these
    // groups and only adds colorMatrixValue.
    constexpr unsigned kColourAll = kColour | kColourCorrection;
    using P = Pixels;
    // There are 32 elements for 29 rows, because rows 4, 13 and 14 each have two compositions that
    // differ only in their variant flags and share the row's section count. Row 13 has 7 sections:
    // 4 with TriggerWidth, as the entry's count says, and so 3 for kdMono. ExposureActive is
    // expected in 15 of the 23 kd sections with a trigger selector, so 8 lack it: the 3 of kdMono,
    // 1 each of kdColourLed and kdColourRG, and 3 of the 6 in row 14.
    static const std::vector<Composition> list = {
        // kb
        {"kbColour", 1, kCore | kBinning | kTriggerSelector | kColourAll, {}, {}, P::RG, 0},
        {"kbCooledColour",
         2,
         kCore | kBinning | kTriggerSelector | kTemperature | kCooling | kColourAll,
         {},
         {},
         P::RG,
         0},
        {"kbColourGR", 3, kCore | kBinning | kTriggerSelector | kColourAll, {}, {}, P::GR, 0},
        {"kbMono", 4, kCore | kBinning, {}, {}, P::MonoA, 0},
        {"kbMonoLine2", 4, kCore | kBinning, {}, {}, P::MonoA, kLine2},
        {"kbMonoTrigger", 5, kCore | kBinning | kTriggerSelector, {}, {}, P::MonoA, 0},
        {"kbCooledMono", 6, kCore | kBinning | kTemperature | kCooling, {}, {}, P::MonoA, 0},
        {"kbMonoTriggerNoVendor",
         7,
         kCore | kBinning | kTriggerSelector,
         {},
         {"DeviceVendorName", "DeviceModelName", "DeviceManufacturerInfo"},
         P::MonoA,
         0},
        {"kbCooledMonoNoVendor",
         8,
         kCore | kBinning | kTemperature | kCooling,
         {},
         {"DeviceVendorName", "DeviceModelName"},
         P::MonoA,
         0},
        // kn: the same composition as kb's plain monochrome sections
        {"knMono", 9, kCore | kBinning, {}, {}, P::MonoA, 0},
        // kf
        {"kfMono", 10, kCore | kBinning | kDecimation | kTriggerSelector | kLineStatus, {}, {}, P::MonoB, 0},
        {"kfColour",
         11,
         kCore | kBinning | kDecimation | kTriggerSelector | kLineStatus | kColourAll,
         {},
         {},
         P::RGBayer,
         0},
        {"kfColourNoSharpness",
         12,
         kCore | kBinning | kDecimation | kTriggerSelector | kLineStatus | kColourAll,
         {},
         {"Sharpness"},
         P::RGBayer,
         0},
        // kd
        {"kdMono", 13, kKdBase | kBinning, {}, {}, P::MonoB, kNoExposureActive},
        {"kdMonoTriggerWidth", 13, kKdBase | kBinning, {}, {}, P::MonoB, kTriggerWidth},
        {"kdColourGB", 14, kKdBase | kBinning | kColourAll, {}, {}, P::GB, 0},
        {"kdColourGBNoExposureActive", 14, kKdBase | kBinning | kColourAll, {}, {}, P::GB, kNoExposureActive},
        {"kdMonoMatrix", 15, kKdBase | kBinning, {"colorMatrixValue"}, {}, P::MonoB, 0},
        {"kdMonoLed", 16, kKdBase | kBinning | kLed, {}, {}, P::MonoB, 0},
        {"kdColourLed", 17, kKdBase | kBinning | kColourAll | kLed, {}, {}, P::RG, kNoExposureActive},
        {"kdColourRG", 18, kKdBase | kBinning | kColourAll, {}, {}, P::RG, kNoExposureActive},
        {"kdColourRGMatrixDecimation", 19, kKdBase | kBinning | kDecimation, {"colorMatrixValue"}, {}, P::RG, 0},
        {"kdMonoDecimation", 20, kKdBase | kBinning | kDecimation, {}, {}, P::MonoB, 0},
        {"kdMonoDecimationOnly", 21, kKdBase | kDecimation, {}, {}, P::MonoB, 0},
        {"kdColourDecimationOnly", 22, kKdBase | kDecimation | kColourAll, {}, {}, P::RG, 0},
        {"kdNoCore",
         23,
         0,
         {"TLParamsLocked", "DeviceLinkThroughputLimit", "AcquisitionMode", "ExposureMode", "PayloadSize"},
         {},
         P::None,
         0},
        // Verdany
        {"verdanyMono", 24, kVerdanyBase, {}, {}, P::MonoA, 0},
        {"verdanyColour", 25, kVerdanyBase | kColourAll, {}, {}, P::RG, 0},
        {"verdanyMono8", 26, kVerdanyBase, {}, {}, P::Mono8Only, 0},
        {"verdanyMono8Stream",
         27,
         kVerdanyBase,
         {"AcquisitionFrameRate", "AcquisitionTransportBufferSize", "AcquisitionBuffersQueueSize"},
         {},
         P::Mono8Only,
         0},
        {"verdanyColourLimit", 28, kVerdanyBase | kColourAll, {"DeviceLinkThroughputLimit"}, {}, P::RG, 0},
        {"verdanyColourStream", 29, kVerdanyBase | kUsb3Stream | kColourAll, {}, {}, P::RG, 0},
    };
    // The list is constant and lives until the program ends, so a pointer to one of its elements,
    // such as a section's composition, stays valid while the program runs.
    return list;
}

} // namespace gentl_xml
