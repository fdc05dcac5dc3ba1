// The feature catalogue of the device description file: categories, features with their registers, limits and
// enumeration entries, register invalidators, and the compositions that sections are built from.
#pragma once

#include <string>
#include <vector>

namespace gentl_xml {

enum class Family { kb, kn, kf, kd, Verdany };
enum class Kind { StringReg, Integer, Float, Boolean, Enumeration, Command };
enum class RegType { Int, Float, String };
// PixelFormat entry sets. RGBayer: BayerRG8/10/12 and BGRA8Packed, the shape of the GB and BG sets with the RG
// phase (the kf colour cameras, whose modes all carry an RGGB mosaic).
enum class Pixels { None, MonoA, MonoB, Mono8Only, RG, GR, GB, BG, RGBayer };

// Optional feature groups; the core is a group of its own so that one section can go without it.
enum Group : unsigned {
    kCore = 1u << 0,
    kBinning = 1u << 1,
    kDecimation = 1u << 2,
    kTriggerSelector = 1u << 3,
    kTemperature = 1u << 4,
    kCooling = 1u << 5,
    kLineStatus = 1u << 6,
    kColour = 1u << 7,
    kColourCorrection = 1u << 8,
    kLut = 1u << 9,
    kLed = 1u << 10,
    kUsb3Stream = 1u << 11,
};

// Entry variants that set sections of one family and groups apart.
enum Variant : unsigned {
    kLine2 = 1u << 0,            // a kb section whose LineSelector also offers Line2
    kTriggerWidth = 1u << 1,     // a kd section whose ExposureMode also offers TriggerWidth
    kNoExposureActive = 1u << 2, // a kd section whose TriggerSelector lacks ExposureActive
};

struct Composition {
    const char* id;
    int row; // the composition row (family, groups and pixel formats) it realises, 1-based
    unsigned groups;
    std::vector<std::string> with;    // single features beside the groups
    std::vector<std::string> without; // features of the groups left out
    Pixels pixels;
    unsigned variants;
};

struct Section {
    std::string name;
    Family family;
    const Composition* composition;
    int line; // its line in sections.inc, for messages
};

struct Entry {
    const char* name;
    const char* value;
    bool (*offered)(const Section&);
    int sections;                    // how many sections offer it; -1: every section that declares the feature
    const char* available = nullptr; // the availability node (pIsAvailable) of an entry the camera takes only
                                     // for some selector values; nullptr: always available
};

// A node that tells whether an entry is available: an IntSwissKnife of one register, true while its formula
// holds. It is declared beside the registers of the entry's feature, in the sections that offer the entry.
struct AvailabilityNode {
    const char* name;
    const char* variable; // the formula's name for the register's value
    const char* reg;
    const char* formula;
};

struct Feature {
    const char* category;
    const char* name;
    Kind kind;
    const char* name_space;
    const char* display; // nullptr: none
    const char* visibility;
    const char* access; // "" when the feature declares none
    bool streamable;
    const char* value; // the value register; nullptr when the feature is a register itself
    const char* min;   // a register name (ending in "Reg") or a constant; nullptr: none
    const char* max;
    const char* inc;
    const char* representation;
    const char* command_value;
    unsigned group;
    int sections;
    std::vector<Entry> entries;
    const char* description;
    const char* locked = nullptr; // a register (pIsLocked) that reads non-zero while the camera takes no write
};

struct Register {
    const char* name;
    unsigned address;
    RegType type;
    unsigned length;
    const char* access;
    int sections;
};

struct Invalidation {
    std::vector<std::string> registers; // the registers that carry the list
    std::vector<std::string> by;        // written, each invalidates them (where the section declares it)
};

struct Category {
    const char* name;
    const char* visibility;
    const char* tooltip;
};

const std::vector<Category>& categories();
const std::vector<Feature>& features();
const std::vector<Register>& registers();
const std::vector<Invalidation>& invalidations();
const std::vector<Composition>& compositions();
const std::vector<AvailabilityNode>& availability_nodes();

// The composition rows: family and how many sections realise each.
struct CompositionRow {
    Family family;
    int sections;
};
const std::vector<CompositionRow>& composition_rows();

const char* family_name(Family family);

} // namespace gentl_xml
