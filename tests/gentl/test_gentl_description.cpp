// The generated device description file (resource 117): layout, well-formed sections, groups, registers against
// the remote-device map, counts against the catalogue, invalidators; and the generator's input checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "core/identify.h"
#include "gentl/gentl_lib.h"
#include "gentl/gentl_remote_map.h"
#include "platform/resources.h"

namespace {

// ---- Reading the file ----------------------------------------------------------------------------------------

struct CutSection {
    // The words between "<!--Camera model " and "-->", for example "TQ-KDEV Mono".
    std::string name;
    std::string text; // from just after the marker to just before the next marker (or the end marker)
};

// Reads the file on the first call and keeps it in a function-local static, so the returned
// reference stays good for the whole run. A file that cannot be opened gives an empty string,
// which the layout test reports with the path.
const std::string& file_text() {
    static const std::string text = [] {
        // Binary, because the layout test compares these bytes with the embedded resource by
        // memcmp.
        std::ifstream in(TQ_GENTL_XML, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

// Cut at the markers as the producer's section lookup does.
std::vector<CutSection> cut_sections(const std::string& file) {
    // The trailing blank belongs to the marker, so the name starts right after it.
    static const std::string marker = "<!--Camera model ";
    std::vector<CutSection> list;
    size_t pos = file.find(marker);
    while (pos != std::string::npos) {
        const size_t name_end = file.find("-->", pos);
        // A marker that is never closed ends the list; the sections found before it are kept.
        if (name_end == std::string::npos) break;
        CutSection s;
        s.name = file.substr(pos + marker.size(), name_end - pos - marker.size());
        // Skips the three characters of "-->".
        const size_t start = name_end + 3;
        size_t next = file.find("<!--Camera model", start);
        // The last section has no marker after it and ends at the end-of-file comment. If that is
        // absent too, end stays npos and the section takes the rest of the file.
        const size_t end = next == std::string::npos ? file.find("<!--End of file", start) : next;
        s.text = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        list.push_back(std::move(s));
        // After the last section this is npos, which ends the loop.
        pos = next;
    }
    return list;
}

// Cut once and never changed afterwards, so pointers into this list, such as those section_named
// returns, stay valid.
const std::vector<CutSection>& sections() {
    static const std::vector<CutSection> list = cut_sections(file_text());
    return list;
}

// Gives null when no section carries the name; the callers assert on that before they use the
// pointer.
const CutSection* section_named(const std::string& name) {
    for (const CutSection& s : sections())
        if (s.name == name) return &s;
    return nullptr;
}

// The text of the first <tag> that opens in [from, to), or "" when there is none:
// "<Length>4</Length>" gives "4". The opening tag is matched with its closing bracket, so a tag
// written with attributes is not found.
std::string element(const std::string& text, size_t from, size_t to, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const size_t a = text.find(open, from);
    // A tag that opens at or after `to` belongs to a later node.
    if (a == std::string::npos || a >= to) return "";
    const size_t b = text.find("</" + tag + ">", a);
    return text.substr(a + open.size(), b - a - open.size());
}

// Like element(), but collects each match in file order. The search resumes one character after
// the last opening tag, and no match gives an empty list.
std::vector<std::string> elements(const std::string& text, size_t from, size_t to, const std::string& tag) {
    std::vector<std::string> list;
    const std::string open = "<" + tag + ">";
    for (size_t a = text.find(open, from); a != std::string::npos && a < to; a = text.find(open, a + 1)) {
        const size_t b = text.find("</" + tag + ">", a);
        list.push_back(text.substr(a + open.size(), b - a - open.size()));
    }
    return list;
}

// A node of the section: its tag, Name and the text of its element.
struct Node {
    std::string tag, name;
    // Offsets into the section's text: begin is the '<' of the opening tag, end the '<' of the
    // closing tag. Together they are the range that element() and elements() search.
    size_t begin, end;
};

// Finds nodes whose Name is the first attribute, since the search text is the tag, one blank and
// Name. The result is grouped by tag in the order given, and by position within a tag, so it is
// not in document order.
std::vector<Node> nodes(const std::string& text, std::initializer_list<const char*> tags) {
    std::vector<Node> list;
    for (const char* tag : tags) {
        const std::string open = std::string("<") + tag + " Name=\"";
        for (size_t a = text.find(open); a != std::string::npos; a = text.find(open, a + 1)) {
            const size_t q = text.find('"', a + open.size());
            const size_t end = text.find(std::string("</") + tag + ">", a);
            list.push_back({tag, text.substr(a + open.size(), q - a - open.size()), a, end});
        }
    }
    return list;
}

// What one section says about one register, as read from the XML. The tests hold it against two
// separate tables: the list in registers.inc and the producer's own map.
struct Declared {
    std::string type;
    // Empty when the node has no Sign element; it is compared just for the integer types.
    std::string sign;
    unsigned address;
    unsigned length;
    std::string access;
    std::vector<std::string> invalidators;
};

// Keyed by register name. A name declared twice fails the running test, and the first declaration
// is the one kept.
std::map<std::string, Declared> declared_registers(const std::string& text) {
    std::map<std::string, Declared> regs;
    for (const Node& n : nodes(text, {"IntReg", "FloatReg", "StringReg"})) {
        Declared d;
        d.type = n.tag;
        // Base 0 lets strtoul take both "0x106600" and plain decimal numbers. A missing element
        // arrives as "" and reads as 0.
        d.address = static_cast<unsigned>(strtoul(element(text, n.begin, n.end, "Address").c_str(), nullptr, 0));
        d.length = static_cast<unsigned>(strtoul(element(text, n.begin, n.end, "Length").c_str(), nullptr, 0));
        d.access = element(text, n.begin, n.end, "AccessMode");
        d.sign = element(text, n.begin, n.end, "Sign");
        // Kept in file order, because the invalidator test compares whole lists, order included.
        d.invalidators = elements(text, n.begin, n.end, "pInvalidator");
        EXPECT_TRUE(regs.emplace(n.name, d).second) << n.name << " declared twice";
    }
    return regs;
}

// ---- The remote-device register map ---------------------------------------------------------------------------

struct MapRegister {
    const char* name;
    unsigned address;
    const char* type;
    unsigned length;
    const char* access;
    // The number of sections that must declare this register.
    int sections;
};

// The type is a bare word in the list and becomes the XML tag here: Int turns into "IntReg", the
// form Declared::type has.
#define REGISTER(name, address, type, length, access, sections) {name, address, #type "Reg", length, access, sections},
const MapRegister kRemoteMap[] = {
#include "registers.inc"
};
#undef REGISTER

// Looks a register up by name and gives null for an unknown one.
const MapRegister* map_register(const std::string& name) {
    for (const MapRegister& r : kRemoteMap)
        if (name == r.name) return &r;
    return nullptr;
}

// ---- The section list ----------------------------------------------------------------------------------------

struct SectionRow {
    const char* name;
    // The composition's identifier as text. It serves as a key for finding the sections that must
    // share one text.
    const char* composition;
};
// The family is dropped, as the tests of the file need just the name and the composition.
#define SECTION(name, family, composition) {name, #composition},
const SectionRow kSectionRows[] = {
#include "sections.inc"
};
#undef SECTION

// ---- The file ------------------------------------------------------------------------------------------------

TEST(GentlDescription, LayoutMarkersAndTheEmbeddedResource) {
    const std::string& file = file_text();
    ASSERT_FALSE(file.empty()) << TQ_GENTL_XML;
    // rfind with position 0 tests for a prefix: the first marker must follow the XML declaration
    // with nothing between them.
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\"?>\n<!--Camera model ", 0), 0u);
    const std::string end = "</RegisterDescription><!--End of file-->\n";
    // Must come before the comparison below, where a shorter file would make the unsigned
    // subtraction wrap.
    ASSERT_GE(file.size(), end.size());
    EXPECT_EQ(file.compare(file.size() - end.size(), end.size(), end), 0);

    // Every marker names a camera by core's model name, once.
    std::set<std::string> core_names;
    // Tries 256 models with 16 variants each, 4096 keys in all. The model is the low byte and the
    // variant starts at bit 16, so model 80 with variant 2 is 0x00020050.
    for (uint32_t model = 0; model < 256; ++model)
        for (uint32_t variant = 0; variant < 16; ++variant)
            core_names.insert(model_name_of(model | variant << 16));
    // One section per row of the section list, in its order, marked by the row's name.
    std::set<std::string> markers;
    // Asserted, because the loops below index both lists with the same i.
    ASSERT_EQ(sections().size(), std::size(kSectionRows));
    for (size_t i = 0; i < sections().size(); ++i)
        EXPECT_EQ(sections()[i].name, kSectionRows[i].name) << i;
    for (const CutSection& s : sections()) {
        EXPECT_TRUE(markers.insert(s.name).second) << s.name << " marks two sections";
        EXPECT_TRUE(core_names.count(s.name)) << s.name << " is no model name";
        EXPECT_EQ(s.text.rfind("\n<RegisterDescription ", 0), 0u) << s.name;
        EXPECT_NE(s.text.find(" ModelName=\"tqAPI\" VendorName=\"Telqa\" ToolTip=\"tqAPI Camera Interface\""),
                  std::string::npos)
            << s.name;
        // The last closing tag must start exactly its own length before the end of the text, so
        // not even a newline may follow it.
        EXPECT_EQ(s.text.size() - s.text.rfind("</RegisterDescription>"), strlen("</RegisterDescription>"))
            << s.name << ": the next marker follows the closing tag directly";
    }
    // Sections of one composition share one text (kn's composition is kb's plain monochrome one, so two may share).
    std::map<std::string, std::string> text_of;
    std::set<std::string> texts;
    for (size_t i = 0; i < sections().size(); ++i) {
        // The first section of a composition stores its text (fresh is true); each later one is
        // compared with the stored text.
        const auto [it, fresh] = text_of.emplace(kSectionRows[i].composition, sections()[i].text);
        EXPECT_TRUE(fresh || it->second == sections()[i].text) << sections()[i].name;
        texts.insert(sections()[i].text);
    }
    // An upper bound and not an equality: three compositions of which two have the same text give
    // 2 texts against 3 keys.
    EXPECT_LE(texts.size(), text_of.size()) << "models of one kind share one text";

    // Resource 117 embeds the file as generated.
    const ResourceBlob* blob = nullptr;
    for (int i = 0; i < kResourceBlobCount; ++i)
        if (kResourceBlobs[i].id == 117) blob = &kResourceBlobs[i];
    ASSERT_NE(blob, nullptr);
    // The blob may be longer than the file, so the size is a lower bound and the comparison covers
    // the file's length. Asserting it first keeps memcmp inside the blob.
    ASSERT_GE(static_cast<size_t>(blob->end - blob->start), file.size());
    EXPECT_EQ(memcmp(blob->start, file.data(), file.size()), 0);
}

// Writes each section to its own file and gives all of them to one xmllint run, since a section
// must be a complete document once it is cut out. The test needs xmllint on the path; without it
// the shell's exit status is not 0 and the test fails.
TEST(GentlDescription, EverySectionCutAtItsMarkersIsWellFormed) {
    // A writable array, because mkdtemp replaces the six X's in place.
    char dir[] = "/tmp/tq_gentl_sections_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string command = "xmllint --noout";
    for (size_t i = 0; i < sections().size(); ++i) {
        // Numbered files, since the model names contain blanks that would split the command line.
        const std::string path = std::string(dir) + "/" + std::to_string(i) + ".xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before xmllint reads it.
        std::ofstream(path, std::ios::binary) << sections()[i].text;
        command += " " + path;
    }
    // The messages go to a file so that a failure can show them.
    command += " 2>" + std::string(dir) + "/errors";
    const int rc = std::system(command.c_str());
    std::ifstream errors(std::string(dir) + "/errors");
    std::stringstream text;
    text << errors.rdbuf();
    // Not asserted, so the directory is removed after a failure as well.
    EXPECT_EQ(rc, 0) << text.str();
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

TEST(GentlDescription, ThirtyOneGroupsInOrder) {
    static const char* const kCategories[] = {
        "DeviceControl",          "ImageFormatControl", "AcquisitionControl", "DigitalIOControl",
        "CounterAndTimerControl", "EventControl",       "AnalogControl",      "LUTControl",
        "TransportLayerControl",  "UserSetControl",     "FileAccessControl",  "ColorTransformationControl",
        "ActionControl",          "LEDControl"};
    // The order is two leading groups, 14 feature lists, 14 register lists and the ports: 2 + 14 +
    // 14 + 1 = 31.
    std::vector<std::string> expected = {"RootCategory", "Subcategories"};
    for (const char* c : kCategories)
        expected.push_back(std::string(c) + " feature list");
    for (const char* c : kCategories)
        expected.push_back(std::string(c) + " register list");
    expected.push_back("Ports");
    // Checks the list built here, before the sections are held against it.
    ASSERT_EQ(expected.size(), 31u);
    // These groups have no features in any section, yet they must be present, each written as a
    // self-closing element.
    static const char* const kAlwaysEmpty[] = {"CounterAndTimerControl", "EventControl", "TransportLayerControl",
                                               "FileAccessControl", "ActionControl"};
    for (const CutSection& s : sections()) {
        std::vector<std::string> comments;
        const std::string open = "<Group Comment=\"";
        for (size_t a = s.text.find(open); a != std::string::npos; a = s.text.find(open, a + 1))
            comments.push_back(s.text.substr(a + open.size(), s.text.find('"', a + open.size()) - a - open.size()));
        EXPECT_EQ(comments, expected) << s.name;
        for (const char* c : kAlwaysEmpty)
            EXPECT_NE(s.text.find(std::string("<Group Comment=\"") + c + " feature list\"/>"), std::string::npos)
                << s.name << ": " << c;
    }
}

// ---- Registers -----------------------------------------------------------------------------------------------

TEST(GentlDescription, DeclaredRegistersMatchTheRemoteMapAndItsCounts) {
    // Counts the sections that declare each register, added up over the whole file and compared at
    // the end.
    std::map<std::string, int> count;
    for (const CutSection& s : sections()) {
        SCOPED_TRACE(s.name);
        const auto regs = declared_registers(s.text);
        for (const auto& [name, d] : regs) {
            // Looked up by name here; the next test looks its registers up by address.
            const MapRegister* r = map_register(name);
            ASSERT_NE(r, nullptr) << name << " is not in the remote-device map";
            EXPECT_EQ(d.address, r->address) << name;
            EXPECT_EQ(d.length, r->length) << name;
            EXPECT_EQ(d.type, r->type) << name;
            EXPECT_EQ(d.access, r->access) << name;
            EXPECT_NE(d.address, 0x111000u) << "the device-reset register is served but never declared";
            ++count[name];
            // Every invalidator names a register this section declares.
            for (const std::string& by : d.invalidators)
                EXPECT_TRUE(regs.count(by)) << name << " is invalidated by " << by << ", which is not declared";
        }
    }
    // A register that no section declares gets a 0 from operator[], so it too is compared with its
    // expected count.
    for (const MapRegister& r : kRemoteMap)
        EXPECT_EQ(count[r.name], r.sections) << r.name;
}

// What the sections declare is what the producer's remote-device map serves: the same name, type, sign, length
// and access at every address, and every served address but the device reset is declared somewhere.
TEST(GentlDescription, DeclaredRegistersAreServedByTheProducersMap) {
    // Collects addresses over all sections, because a register needs to appear in just one of
    // them.
    std::set<uint32_t> declared;
    for (const CutSection& s : sections()) {
        SCOPED_TRACE(s.name);
        for (const auto& [name, d] : declared_registers(s.text)) {
            // Found by address, so a register with the right address under another name fails the
            // name comparison below.
            const gentl::RemoteRegister* served = nullptr;
            for (const gentl::RemoteRegister& r : gentl::kRemoteRegisters)
                if (r.address == d.address) served = &r;
            ASSERT_NE(served, nullptr) << name << " at " << std::hex << d.address << " is not served";
            EXPECT_EQ(name, served->name);
            EXPECT_EQ(d.length, served->length) << name;
            using T = gentl::RegisterType;
            // Signed and unsigned registers share the tag IntReg; the Sign element tells them
            // apart and is checked next.
            const char* type = served->type == T::Float    ? "FloatReg"
                               : served->type == T::String ? "StringReg"
                                                           : "IntReg";
            EXPECT_EQ(d.type, type) << name;
            if (served->type == T::Signed || served->type == T::Unsigned) {
                EXPECT_EQ(d.sign, served->type == T::Signed ? "Signed" : "Unsigned") << name;
            }
            using A = gentl::RegisterAccess;
            const char* access = served->access == A::RO   ? "RO"
                                 : served->access == A::WO ? "WO"
                                 : served->access == A::RW ? "RW"
                                                           : "-";
            EXPECT_EQ(d.access, access) << name;
            declared.insert(d.address);
        }
    }
    // A set counts 0 or 1. The device reset must give 0 and every other served address 1.
    for (const gentl::RemoteRegister& r : gentl::kRemoteRegisters)
        EXPECT_EQ(declared.count(r.address), r.address == gentl::kDeviceResetAddress ? 0u : 1u)
            << std::hex << r.address;
}

TEST(GentlDescription, TheSectionWithoutTheCoreDeclaresSevenRegisters) {
    int coreless = 0;
    for (const CutSection& s : sections()) {
        const auto regs = declared_registers(s.text);
        // A section that declares WidthReg has the core and is passed over.
        if (regs.count("WidthReg")) continue;
        ++coreless;
        std::set<std::string> names;
        for (const auto& [name, d] : regs)
            names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"TLParamsLockedReg", "DeviceLinkThroughputLimitReg",
                                                "DeviceLinkThroughputLimitMinReg", "DeviceLinkThroughputLimitMaxReg",
                                                "AcquisitionModeReg", "ExposureModeReg", "PayloadSizeReg"}))
            << s.name;
    }
    // Without this count the test would also pass if no section lacked the core.
    EXPECT_EQ(coreless, 1);
}

// Every reference of a section (categories' features, values, limits, invalidators, availability and lock nodes,
// formula variables, ports) names a node of the same section, so a GenApi reader can build each section's node
// map on its own.
TEST(GentlDescription, EveryReferenceNamesANodeOfItsSection) {
    for (const CutSection& s : sections()) {
        // Built anew for each section, so a reference to a node that just another section has is
        // caught.
        std::set<std::string> names;
        // The leading blank keeps attributes such as ModelName from matching.
        const std::string name_attr = " Name=\"";
        for (size_t a = s.text.find(name_attr); a != std::string::npos; a = s.text.find(name_attr, a + 1)) {
            const size_t start = a + name_attr.size();
            // The nearest '<' before the attribute opens its element, and 10 is the length of
            // "<EnumEntry". Entry names are left out because a reference must not be satisfied by
            // one.
            if (s.text.compare(s.text.rfind('<', a), 10, "<EnumEntry") == 0) continue;
            names.insert(s.text.substr(start, s.text.find('"', start) - start));
        }
        int references = 0;
        for (const char* tag :
             {"pFeature", "pValue", "pMin", "pMax", "pInc", "pInvalidator", "pIsAvailable", "pIsLocked", "pPort"})
            for (const std::string& target : elements(s.text, 0, s.text.size(), tag)) {
                EXPECT_TRUE(names.count(target)) << s.name << ": " << tag << " " << target;
                ++references;
            }
        const std::string variable = "<pVariable Name=\"";
        for (size_t a = s.text.find(variable); a != std::string::npos; a = s.text.find(variable, a + 1)) {
            // The target is the element's text, not its Name: in <pVariable
            // Name="X">WidthReg</pVariable> it is WidthReg.
            const size_t start = s.text.find('>', a) + 1;
            const std::string target = s.text.substr(start, s.text.find('<', start) - start);
            EXPECT_TRUE(names.count(target)) << s.name << ": pVariable " << target;
        }
        // At least 15 references must have been found, so the loops above cannot pass by finding
        // nothing. Formula variables are not counted.
        EXPECT_GT(references, 14) << s.name;
    }
}

// Invalidators of the width register follow the section: binning and decimation only where declared. LineSource
// and UserOutputValue drive one output, chosen by either selector: a write of one invalidates the other.
TEST(GentlDescription, InvalidatorsFollowWhatTheSectionDeclares) {
    struct Case {
        const char* section;
        const char* reg;
        // In the order of the file; the same names in another order fail.
        std::vector<std::string> invalidators;
    };
    // The three width cases cover binning alone, binning with decimation, and decimation alone.
    // The last two cases are the two directions of the output pair.
    const Case cases[] = {
        {"TQ-KDEV Mono", "WidthReg", {"BinningHorizontalReg", "BinningVerticalReg", "PayloadSizeReg"}},
        {"TQ-KD3C Mono",
         "WidthReg",
         {"BinningHorizontalReg", "BinningVerticalReg", "PayloadSizeReg", "DecimationHorizontalReg",
          "DecimationVerticalReg"}},
        {"TQ-KDNO Mono", "WidthReg", {"PayloadSizeReg", "DecimationHorizontalReg", "DecimationVerticalReg"}},
        {"TQ-KF9P Mono", "LineSourceReg", {"LineSelectorReg", "UserOutputSelectorReg", "UserOutputValueReg"}},
        {"TQ-KDEV Mono", "UserOutputValueReg", {"UserOutputSelectorReg", "LineSourceReg"}},
    };
    for (const Case& c : cases) {
        const CutSection* s = section_named(c.section);
        ASSERT_NE(s, nullptr) << c.section;
        // A register that the section does not declare yields an empty list here and so fails the
        // comparison.
        EXPECT_EQ(declared_registers(s->text)[c.reg].invalidators, c.invalidators) << c.section << " " << c.reg;
    }
}

// ---- Features and entries ------------------------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> declared_features(const std::string& text) {
    // Maps each feature name to its enumeration entries. StringReg is among the tags, so those
    // nodes count as features here and as registers in declared_registers().
    std::map<std::string, std::vector<std::string>> features;
    for (const Node& n : nodes(text, {"Integer", "Float", "Boolean", "Enumeration", "Command", "StringReg"})) {
        // Creates the key even when there are no entries, so integers, commands and the like are
        // still counted as declared.
        std::vector<std::string>& entries = features[n.name];
        const std::string open = "<EnumEntry Name=\"";
        // Stops at the node's end, which keeps the entries of the next enumeration out.
        for (size_t a = text.find(open, n.begin); a != std::string::npos && a < n.end; a = text.find(open, a + 1))
            entries.push_back(text.substr(a + open.size(), text.find('"', a + open.size()) - a - open.size()));
    }
    return features;
}

TEST(GentlDescription, FeatureAndEntryCountsFollowTheCatalogue) {
    // Entries are counted under "feature/entry", for example "PixelFormat/Mono8", because features
    // may have entries of the same name.
    std::map<std::string, int> features, entries;
    for (const CutSection& s : sections())
        for (const auto& [name, list] : declared_features(s.text)) {
            ++features[name];
            for (const std::string& e : list)
                ++entries[name + "/" + e];
        }
    size_t catalogued = 0;
    for (const gentl_xml::Feature& f : gentl_xml::features()) {
        ++catalogued;
        EXPECT_EQ(features[f.name], f.sections) << f.name;
        // A negative count in the catalogue means that the entry appears in each section that has
        // the feature, so the feature's own count applies.
        for (const gentl_xml::Entry& e : f.entries)
            EXPECT_EQ(entries[std::string(f.name) + "/" + e.name], e.sections < 0 ? f.sections : e.sections)
                << f.name << " " << e.name;
    }
    // The lookups above have already added any catalogued feature that no section declares, so a
    // larger map means that a section declares a name the catalogue lacks.
    EXPECT_EQ(features.size(), catalogued) << "a feature outside the catalogue";
}

// The cameras the producer lists on "USB3" and "UVC" open under core's name, which marks a section that offers
// the pixel formats of their mosaic; before the shared name table every kd camera read "UNKNOWN DEVICE".
TEST(GentlDescription, EveryEnumerableCameraHasAFittingSection) {
    size_t count = 0;
    const gentl::GentlModel* models = gentl::gentl_models(&count);
    size_t checked = 0, enumerable = 0;
    for (size_t i = 0; i < count; ++i) {
        const gentl::GentlModel& m = models[i];
        // strcmp gives 0 on a match, so this skips a model that is on neither of the two
        // interfaces.
        if (strcmp(m.interface_id, "USB3") && strcmp(m.interface_id, "UVC")) continue;
        for (uint32_t k = 0; k < m.key_count; ++k) {
            // Turns a table key into a full identifier by setting the upper bits: 0x00020050
            // becomes 0x13320050. The model byte and the four variant bits stay as they were.
            const std::string name = model_name_of(m.keys[k] | 0x13300000);
            const CutSection* s = section_named(name);
            ASSERT_NE(s, nullptr) << std::hex << m.keys[k] << " opens as \"" << name << "\", which has no section";
            // Empty when the section has no PixelFormat, and then both branches below fail.
            const std::vector<std::string> formats = declared_features(s->text)["PixelFormat"];
            // Mosaic 2 needs RG, 3 needs BG and the rest GB. For mosaic 1 the value is not used.
            const char* bayer = m.mosaic == 2 ? "BayerRG8" : m.mosaic == 3 ? "BayerBG8" : "BayerGB8";
            const bool has_bayer = std::find(formats.begin(), formats.end(), bayer) != formats.end();
            const bool has_mono8 = std::find(formats.begin(), formats.end(), "Mono8") != formats.end();
            // Mono8 alone is not enough for a monochrome camera: the section may offer at most
            // four formats.
            if (m.mosaic == 1)
                EXPECT_TRUE(has_mono8 && formats.size() <= 4) << name << ": a monochrome set";
            else
                EXPECT_TRUE(has_bayer) << name << " lacks " << bayer;
            ++checked;
        }
    }
    // Adds up the keys from the table by itself, to show that the loop above checked each of them.
    for (size_t i = 0; i < count; ++i)
        if (!strcmp(models[i].interface_id, "USB3") || !strcmp(models[i].interface_id, "UVC"))
            enumerable += models[i].key_count;
    EXPECT_EQ(checked, enumerable);
    EXPECT_GT(checked, 0u);
    // The simulated KDEV's section: Software trigger and the payload size register.
    const CutSection* kdev = section_named(model_name_of(0x13320150));
    ASSERT_NE(kdev, nullptr);
    const auto features = declared_features(kdev->text);
    // The map is const, so at() is used; a missing TriggerSource throws, which fails the test.
    const auto& sources = features.at("TriggerSource");
    EXPECT_NE(std::find(sources.begin(), sources.end(), "Software"), sources.end());
    EXPECT_EQ(declared_registers(kdev->text)["PayloadSizeReg"].address, 0x106600u);
}

// ---- The generator's checks on faulty inputs -----------------------------------------------------------------

class GeneratorChecks : public ::testing::Test {
  protected:
    // An unknown id fails the test but does not stop it, and the caller then gets null.
    const gentl_xml::Composition* composition(const char* id) {
        for (const gentl_xml::Composition& c : gentl_xml::compositions())
            if (!strcmp(c.id, id)) return &c;
        ADD_FAILURE() << id;
        return nullptr;
    }
    static std::string joined(const std::vector<std::string>& errors) {
        std::string s;
        for (const std::string& e : errors)
            s += e + "\n";
        return s;
    }
    // Each row is model, variant, name and source line. Variant -1 stands for any variant: key
    // 0x00070059 has model 0x59 = 89 and variant 7, and so opens as "TQ-89 Color".
    std::vector<gentl_xml::ModelName> names_ = {
        {80, 2, "TQ-KDEV Mono", 10}, {81, 2, "TQ-KDEV Color", 11}, {89, -1, "TQ-89 Color", 12}};
};

TEST_F(GeneratorChecks, MarkersMustBeModelNamesAndUnique) {
    using gentl_xml::Family;
    // The last number of a section is its line in sections.inc, which the messages quote.
    const std::vector<gentl_xml::Section> list = {
        {"TQ-KDEV Mono", Family::kd, composition("kdMono"), 5},
        {"TQ-Nobody", Family::kd, composition("kdMono"), 6},
        {"TQ-KDEV Mono", Family::kd, composition("kdMono"), 7},
    };
    std::vector<std::string> errors;
    gentl_xml::check_names(names_, list, errors);
    // Asserted, since the lines below index the list; the joined messages show what came instead.
    ASSERT_EQ(errors.size(), 2u) << joined(errors);
    EXPECT_EQ(errors[0], "tools/gentl_xml/sections.inc:6: \"TQ-Nobody\" is not a name of core's model table");
    // The later of the two sections is reported, and the message points back to the first.
    EXPECT_EQ(errors[1], "tools/gentl_xml/sections.inc:7: \"TQ-KDEV Mono\" repeats the marker of line 5");
}

TEST_F(GeneratorChecks, EnumerableKeysNeedTheirOpenedNameAndASectionOfTheirFamilyAndMosaic) {
    using gentl_xml::Family;
    const std::vector<gentl_xml::Section> list = {
        {"TQ-KDEV Mono", Family::kd, composition("kdMono"), 1},
        {"TQ-KDEV Color", Family::kd, composition("kdColourRG"), 2},
        {"TQ-89 Color", Family::kd, composition("kdColourRG"), 3},
    };
    // The comment on each row tells the outcome. The second row gives one error, the third two and
    // the fourth one, which makes the four below, in row order.
    const std::vector<gentl_xml::IdentificationRow> rows = {
        {"TQ-KDEV Mono", "USB3", 1, {0x00020050}, 20, "src/cmos/kd_models.inc"},  // fits
        {"TQ-KDEV Color", "USB3", 5, {0x00020051}, 21, "src/cmos/kd_models.inc"}, // GB key, RG section
        {"TQ-KF9P Color", "UVC", 3, {0x00070059}, 22, "src/cmos/kf_models.inc"},  // another name, a kd section
        {"TQ-KDER Mono", "USB3", 1, {0x00010050}, 23, "src/cmos/kd_models.inc"},  // core has no name for it
        {"TQ-118 CC", "IIDC", 3, {0x00000076}, 24, "src/ccd/kb_models.inc"},      // not enumerable: not checked
    };
    std::vector<std::string> errors;
    gentl_xml::check_identification(names_, rows, list, errors);
    ASSERT_EQ(errors.size(), 4u) << joined(errors);
    EXPECT_EQ(errors[0], "src/cmos/kd_models.inc:21: key 0x00020051 (\"TQ-KDEV Color\", USB3, mosaic 5): the pixel "
                         "formats of \"TQ-KDEV Color\" do not fit the mosaic");
    EXPECT_EQ(errors[1], "src/cmos/kf_models.inc:22: key 0x00070059 (\"TQ-KF9P Color\", UVC, mosaic 3): listed as "
                         "\"TQ-KF9P Color\", opened as \"TQ-89 Color\"");
    EXPECT_EQ(errors[2],
              "src/cmos/kf_models.inc:22: key 0x00070059 (\"TQ-KF9P Color\", UVC, mosaic 3): \"TQ-89 Color\" "
              "is a kd section, not kf");
    // Key 0x00010050 is model 80 with variant 1. The names hold model 80 just with variant 2, so
    // the lookup ends in "UNKNOWN DEVICE".
    EXPECT_EQ(errors[3], "src/cmos/kd_models.inc:23: key 0x00010050 (\"TQ-KDER Mono\", USB3, mosaic 1): its name "
                         "\"UNKNOWN DEVICE\" marks no section");
}

// A product like another is described by that one's section, which must fit its family and mosaic as its own would;
// without a like row its name needs a section of its own.
TEST_F(GeneratorChecks, AProductLikeAnotherTakesThatOnesSection) {
    using gentl_xml::Family;
    // Variant 10 is 0xA in the key, so these two are 0x000A0050 and 0x000A0051. The fixture is
    // built anew for each test, so the added names do not reach the others.
    names_.push_back({80, 10, "TQ-KD5C Mono", 13});
    names_.push_back({81, 10, "TQ-KD5C Color", 14});
    const std::vector<gentl_xml::Section> list = {{"TQ-KDEV Mono", Family::kd, composition("kdMono"), 1},
                                                  {"TQ-KDEV Color", Family::kd, composition("kdColourRG"), 2}};
    const std::vector<gentl_xml::IdentificationRow> rows = {
        {"TQ-KD5C Mono", "USB3", 1, {0x000A0050}, 30, "src/cmos/kd_models.inc"},
        {"TQ-KD5C Color", "USB3", 5, {0x000A0051}, 31, "src/cmos/kd_models.inc"}, // a GB key like an RG section
    };
    std::vector<std::string> errors;
    // Called without a like list first: neither name marks a section, so both rows fail.
    gentl_xml::check_identification(names_, rows, list, errors);
    ASSERT_EQ(errors.size(), 2u) << joined(errors);
    EXPECT_EQ(errors[0], "src/cmos/kd_models.inc:30: key 0x000A0050 (\"TQ-KD5C Mono\", USB3, mosaic 1): its name "
                         "\"TQ-KD5C Mono\" marks no section");
    // Emptied so that the next count covers the second call alone.
    errors.clear();
    // Each pair is a product's key and the key of the one it is like. The monochrome row now fits
    // the section of 0x00020050; the colour row, mosaic 5, still fails against the RG section of
    // 0x00020051.
    gentl_xml::check_identification(names_, rows, list, errors, {{0x000A0050, 0x00020050}, {0x000A0051, 0x00020051}});
    ASSERT_EQ(errors.size(), 1u) << joined(errors);
    EXPECT_EQ(errors[0], "src/cmos/kd_models.inc:31: key 0x000A0051 (\"TQ-KD5C Color\", USB3, mosaic 5): the pixel "
                         "formats of \"TQ-KDEV Color\" do not fit the mosaic");
}

TEST_F(GeneratorChecks, CompositionCountsMustHold) {
    using gentl_xml::Family;
    // One kd section alone: its row has 1 of 7, every other row none, and the catalogue's counts fail.
    const std::vector<gentl_xml::Section> one = {{"TQ-KDEV Mono", Family::kd, composition("kdMono"), 1}};
    std::vector<std::string> errors;
    gentl_xml::check_counts(one, errors);
    // Rows are numbered from 1 in the message and from 0 in the table, so row 13 is element 12.
    // The list holds many more errors, so the test searches the joined text instead of comparing
    // positions.
    EXPECT_NE(joined(errors).find("composition row 13 (kd): 1 sections, expected " +
                                  std::to_string(gentl_xml::composition_rows()[12].sections)),
              std::string::npos)
        << joined(errors);
    // Takes the expected count from the generator's own table, so a changed count needs no edit
    // here. It works on the feature and the register rows alike; an unknown name gives "?", which
    // no count matches.
    const auto expected = [](auto&& rows, const char* name) {
        for (const auto& row : rows)
            if (!strcmp(row.name, name)) return std::to_string(row.sections);
        return std::string("?");
    };
    EXPECT_NE(joined(errors).find("feature PayloadSize: declared by 1 sections, expected " +
                                  expected(gentl_xml::features(), "PayloadSize")),
              std::string::npos);
    EXPECT_NE(joined(errors).find("register WidthReg: declared by 1 sections, expected " +
                                  expected(gentl_xml::registers(), "WidthReg")),
              std::string::npos);
    // A section whose composition belongs to another family.
    errors.clear();
    // A kf section with a kd composition. The counts fail here as well, so again just the one
    // message is searched for.
    gentl_xml::check_counts({{"TQ-89 Color", Family::kf, composition("kdMono"), 9}}, errors);
    EXPECT_NE(joined(errors).find(
                  "tools/gentl_xml/sections.inc:9: \"TQ-89 Color\" is a kf section with the composition kdMono of "
                  "another family"),
              std::string::npos)
        << joined(errors);
}

} // namespace
