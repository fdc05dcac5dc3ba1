// Generates the GenTL producer's device description file (resource 117) from the feature catalogue, the camera
// catalogue's model names and identification rows, and the section list, after checking that they agree.
// Usage: tq_gentl_xml <output file>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "checks.h"
#include "core/catalogue.h"

namespace gentl_xml {
namespace {

// ---- Inputs -------------------------------------------------------------------------------------------------

// A catalogue file's path from the repository's root ("src/cmos/kd_models.inc"), for messages.
const char* repo_path(const char* file) {
    const char* found = nullptr;
    // Takes the last "src/" that starts a path component, so a checkout that itself lies below a
    // src folder still works: "/home/src/tool/src/cmos/kd_models.inc" gives
    // "src/cmos/kd_models.inc". A "mysrc/" is passed over because the character before the match
    // is not a slash. With no match the path is returned whole.
    for (const char* p = strstr(file, "src/"); p; p = strstr(p + 1, "src/"))
        if (p == file || p[-1] == '/') found = p;
    return found ? found : file;
}

// The camera catalogue's name and listing rows, from every family folder.
const std::vector<ModelName>& model_names() {
    // __LINE__ and __FILE__ are expanded where the row stands, inside the included file, so
    // messages point at the row and not at this macro. repo_path returns a pointer into the
    // __FILE__ literal, which lives as long as the program.
    static const std::vector<ModelName> list = {
#define MODEL_NAME(model, variant, text, traits) {model, variant, text, __LINE__, repo_path(__FILE__)},
#include "catalogue/families.inc"
    };
    return list;
}

const std::vector<LikeRow>& like_rows() {
    // The same include is read again with another macro defined, so this list picks up just the
    // PRODUCT_LIKE rows. check_identification uses them to swap a key for the one that describes
    // it.
    static const std::vector<LikeRow> list = {
#define PRODUCT_LIKE(key, like) {key, like},
#include "catalogue/families.inc"
    };
    return list;
}

const std::vector<IdentificationRow>& identification_rows() {
    // Both macros fill the same row type, with one or two keys, so check_identification can walk
    // the keys without knowing which form the row had.
    static const std::vector<IdentificationRow> list = {
#define GENTL_MODEL(name, interface_id, mosaic, key) {name, interface_id, mosaic, {key}, __LINE__, repo_path(__FILE__)},
#define GENTL_MODEL_PAIR(name, interface_id, mosaic, key_a, key_b)                                                     \
    {name, interface_id, mosaic, {key_a, key_b}, __LINE__, repo_path(__FILE__)},
#include "catalogue/families.inc"
    };
    return list;
}

// The pointer refers into the list that compositions() returns, and each Section keeps it, so that
// list must stay unchanged while sections are in use.
const Composition* composition_named(const char* id) {
    for (const Composition& c : compositions())
        if (!strcmp(c.id, id)) return &c;
    return nullptr;
}

std::vector<Section> sections(std::vector<std::string>& errors) {
    struct Row {
        const char* name;
        Family family;
        const char* composition;
        int line;
    };
    using enum Family;
    // The composition is written in sections.inc as a bare word and turned into a string here, so
    // a wrong one shows up in the lookup below and not when compiling. The using enum lets the
    // rows name a family without its prefix.
    static const Row rows[] = {
#define SECTION(name, family, composition) {name, family, #composition, __LINE__},
#include "sections.inc"
#undef SECTION
    };
    std::vector<Section> list;
    for (const Row& r : rows) {
        const Composition* c = composition_named(r.composition);
        // A row with an unknown composition is reported and dropped, so later code can follow
        // Section::composition without testing it for null.
        if (!c) {
            errors.push_back("tools/gentl_xml/sections.inc:" + std::to_string(r.line) + ": \"" + r.name +
                             "\": no composition named " + r.composition);
            continue;
        }
        list.push_back({r.name, r.family, c, r.line});
    }
    return list;
}

// ---- Writing -------------------------------------------------------------------------------------------------

// Product and version GUIDs, shared with the module description files.
constexpr const char* kProductGuid = "6f1d3c2a-8b47-4e59-9a0c-5d2e7b13c4f8";
constexpr const char* kVersionGuid = "b24e9f07-3c61-4d8a-8e15-a9c70f2d6e31";

class Writer {
  public:
    // Open to callers because section_text adds a leading line feed and an unterminated last tag,
    // which line() cannot produce.
    std::string text;
    void line(int indent, const std::string& s) {
        text.append(static_cast<size_t>(indent) * 2, ' ');
        text += s;
        text += '\n';
    }
    // The value goes in as it stands, without escaping, so texts from the catalogue must already
    // be valid XML content.
    void element(int indent, const char* tag, const std::string& value) {
        line(indent, std::string("<") + tag + ">" + value + "</" + tag + ">");
    }
};

std::string hex(unsigned v) {
    char b[16];
    // Pads to at least six digits: 0x1A4 becomes "0x0001A4". A larger address simply gets longer,
    // and eight digits still fit the buffer.
    snprintf(b, sizeof b, "0x%06X", v);
    return b;
}

const char* kind_tag(Kind k) {
    switch (k) {
    case Kind::StringReg:
        return "StringReg";
    case Kind::Integer:
        return "Integer";
    case Kind::Float:
        return "Float";
    case Kind::Boolean:
        return "Boolean";
    case Kind::Enumeration:
        return "Enumeration";
    case Kind::Command:
        return "Command";
    }
    return "?";
}

bool is_lock_register(const char* name) {
    for (const Feature& f : features())
        if (f.locked && !strcmp(f.locked, name)) return true;
    return false;
}

// The lock of the feature whose value register this is: the register takes no write either while it holds.
const char* value_register_lock(const char* name) {
    // Only a feature with a separate value register counts here; one that is a register itself has
    // no value name to match.
    for (const Feature& f : features())
        if (f.locked && f.value && !strcmp(f.value, name)) return f.locked;
    return nullptr;
}

// Serves two callers. write_feature passes a name space and texts for a string feature, which is
// its own register; section_text passes null for all three when it writes the plain registers, and
// those parts are left out.
void write_register(Writer& w, const Register& r, const std::set<std::string>& declared, const char* name_space,
                    const char* tooltip, const char* description) {
    const char* tag = r.type == RegType::Int ? "IntReg" : r.type == RegType::Float ? "FloatReg" : "StringReg";
    w.line(2, std::string("<") + tag + " Name=\"" + r.name + "\"" +
                  (name_space ? std::string(" NameSpace=\"") + name_space + "\"" : "") + ">");
    if (tooltip) w.element(3, "ToolTip", tooltip);
    if (description) w.element(3, "Description", description);
    w.element(3, "Visibility", "Invisible");
    if (const char* lock = value_register_lock(r.name)) w.element(3, "pIsLocked", lock);
    w.element(3, "Address", hex(r.address));
    w.element(3, "Length", std::to_string(r.length));
    w.element(3, "AccessMode", r.access);
    w.element(3, "pPort", "Device");
    // A lock follows the camera's state beyond this port (a bad-pixel list loaded elsewhere): never cached.
    if (is_lock_register(r.name)) w.element(3, "Cachable", "NoCache");
    // A register is invalidated by those registers of its list that the section declares.
    for (const Invalidation& inv : invalidations()) {
        if (!listed(inv.registers, r.name)) continue;
        // A register the section lacks has no node there, so naming it as an invalidator would
        // leave a reference that leads nowhere. The loop goes through all lists, since a register
        // may stand in more than one.
        for (const std::string& by : inv.by)
            if (declared.count(by)) w.element(3, "pInvalidator", by);
    }
    // A string has neither sign nor byte order, and a float has only the byte order, hence the two
    // different conditions.
    if (r.type == RegType::Int) w.element(3, "Sign", !strcmp(r.name, "CoolingEnableReg") ? "Signed" : "Unsigned");
    if (r.type != RegType::String) w.element(3, "Endianess", "LittleEndian");
    w.line(2, std::string("</") + tag + ">");
}

void write_feature(Writer& w, const Section& s, const Feature& f, const std::set<std::string>& declared) {
    const char* tooltip = f.display ? f.display : f.name;
    // A string feature is a register node itself, so it is written whole here, and section_text
    // skips it in the register list to avoid a second node of that name.
    if (f.kind == Kind::StringReg) {
        write_register(w, *register_named(f.name), declared, f.name_space, tooltip, f.description);
        return;
    }
    const char* tag = kind_tag(f.kind);
    w.line(2, std::string("<") + tag + " Name=\"" + f.name + "\" NameSpace=\"" + f.name_space + "\">");
    w.element(3, "ToolTip", tooltip);
    w.element(3, "Description", f.description);
    if (f.display) w.element(3, "DisplayName", f.display);
    w.element(3, "Visibility", f.visibility);
    if (f.locked) w.element(3, "pIsLocked", f.locked);
    if (*f.access) w.element(3, "ImposedAccessMode", f.access);
    for (const Entry& e : f.entries) {
        // Whether an entry appears depends on the section, so two sections that declare the same
        // feature can still differ in its entries.
        if (!e.offered(s)) continue;
        w.line(3, std::string("<EnumEntry Name=\"") + e.name + "\" NameSpace=\"" + f.name_space + "\">");
        w.element(4, "ToolTip", e.name);
        if (e.available) w.element(4, "pIsAvailable", e.available);
        w.element(4, "Value", e.value);
        w.line(3, "</EnumEntry>");
    }
    w.element(3, "pValue", f.value);
    // A limit held in a register is a reference to a node and takes the p form; a constant is
    // written directly. "GainMinReg" would give pMin, "0" would give Min.
    if (f.min) w.element(3, is_register_name(f.min) ? "pMin" : "Min", f.min);
    if (f.max) w.element(3, is_register_name(f.max) ? "pMax" : "Max", f.max);
    if (f.inc) w.element(3, is_register_name(f.inc) ? "pInc" : "Inc", f.inc);
    if (f.representation) w.element(3, "Representation", f.representation);
    if (f.command_value) w.element(3, "CommandValue", f.command_value);
    // An enumeration gets the empty element whatever its streamable flag says; the other kinds get
    // "Yes" or nothing.
    if (f.kind == Kind::Enumeration)
        w.line(3, "<Streamable></Streamable>");
    else if (f.streamable)
        w.element(3, "Streamable", "Yes");
    w.line(2, std::string("</") + tag + ">");
}

// The entry's pIsAvailable refers to this node by name. GenApi puts the register's value in place
// of the variable and takes a non-zero result of the formula as available.
void write_availability(Writer& w, const AvailabilityNode& n) {
    w.line(2, std::string("<IntSwissKnife Name=\"") + n.name + "\">");
    w.element(3, "Visibility", "Invisible");
    w.line(3, std::string("<pVariable Name=\"") + n.variable + "\">" + n.reg + "</pVariable>");
    w.element(3, "Formula", n.formula);
    w.line(2, "</IntSwissKnife>");
}

void open_group(Writer& w, const std::string& comment, bool empty) {
    // An empty group closes itself in the same tag, so the caller must then write neither content
    // nor a closing tag.
    w.line(1, "<Group Comment=\"" + comment + "\"" + (empty ? "/>" : ">"));
}

// One section: a line feed and the RegisterDescription element, without a line end after its closing tag.
std::string section_text(const Section& s) {
    // Worked out once and handed down, because each register written needs it to choose its
    // invalidators.
    const std::set<std::string> declared = declared_registers(s);
    Writer w;
    w.text = "\n";
    w.line(0, std::string("<RegisterDescription xmlns=\"http://www.genicam.org/GenApi/Version_1_0\"") +
                  " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" +
                  " xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_0 GenApiSchema_Version_1_0.xsd\"" +
                  " ModelName=\"tqAPI\" VendorName=\"Telqa\" ToolTip=\"tqAPI Camera Interface\"" +
                  " StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\"" +
                  " SchemaSubMinorVersion=\"1\" MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"7\"" +
                  " ProductGuid=\"" + kProductGuid + "\" VersionGuid=\"" + kVersionGuid + "\">");
    open_group(w, "RootCategory", false);
    w.line(2, "<Category Name=\"Root\" NameSpace=\"Standard\">");
    // The root names all categories, including those without a feature in this section; their own
    // nodes below are written regardless, so the references hold.
    for (const Category& c : categories())
        w.element(3, "pFeature", c.name);
    w.line(2, "</Category>");
    w.line(1, "</Group>");

    open_group(w, "Subcategories", false);
    for (const Category& c : categories()) {
        w.line(2, std::string("<Category Name=\"") + c.name + "\" NameSpace=\"Standard\">");
        w.element(3, "ToolTip", c.tooltip);
        w.element(3, "Visibility", c.visibility);
        // Only declared features are listed, since the others get no node in this section that the
        // name could lead to.
        for (const Feature& f : features())
            if (!strcmp(f.category, c.name) && declares(s, f)) w.element(3, "pFeature", f.name);
        w.line(2, "</Category>");
    }
    w.line(1, "</Group>");

    for (const Category& c : categories()) {
        // The opening tag depends on whether anything follows, so a first pass looks for a
        // declared feature before the tag is written.
        bool any = false;
        for (const Feature& f : features())
            any = any || (!strcmp(f.category, c.name) && declares(s, f));
        open_group(w, std::string(c.name) + " feature list", !any);
        if (!any) continue;
        for (const Feature& f : features())
            if (!strcmp(f.category, c.name) && declares(s, f)) write_feature(w, s, f, declared);
        w.line(1, "</Group>");
    }
    for (const Category& c : categories()) {
        std::vector<const Register*> regs;
        for (const Feature& f : features()) {
            // String features were already written as registers in the feature list. The rest are
            // collected first, again because the group tag needs to know whether the list is
            // empty.
            if (strcmp(f.category, c.name) || !declares(s, f) || f.kind == Kind::StringReg) continue;
            for (const std::string& r : feature_registers(f))
                regs.push_back(register_named(r));
        }
        open_group(w, std::string(c.name) + " register list", regs.empty());
        if (regs.empty()) continue;
        for (const Register* r : regs)
            write_register(w, *r, declared, nullptr, nullptr, nullptr);
        // These nodes follow the same conditions as the entries in write_feature, declared and
        // offered, so a pIsAvailable reference and its node appear in the same sections.
        for (const Feature& f : features()) {
            if (strcmp(f.category, c.name) || !declares(s, f)) continue;
            for (const Entry& e : f.entries)
                if (e.available && e.offered(s)) write_availability(w, *availability_node(e.available));
        }
        w.line(1, "</Group>");
    }
    open_group(w, "Ports", false);
    // This is the port that the pPort element of each register refers to by name.
    w.line(2, "<Port Name=\"Device\" NameSpace=\"Standard\"/>");
    w.line(1, "</Group>");
    w.text += "</RegisterDescription>";
    return w.text;
}

} // namespace
} // namespace gentl_xml

int main(int argc, char** argv) {
    using namespace gentl_xml;
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> errors;
    // The list comes first because three of the checks work on it. Faults are collected, not acted
    // on at once, so that one run can report them all.
    const std::vector<Section> list = sections(errors);
    check_catalogue(errors);
    check_names(model_names(), list, errors);
    check_identification(model_names(), identification_rows(), list, errors, like_rows());
    check_counts(list, errors);

    std::string file = "<?xml version=\"1.0\"?>\n";
    std::set<std::string> texts;
    for (const Section& s : list) {
        // The section's name goes only into the comment in front, not into the text, so sections
        // with the same content give equal strings and count as one in the set. The text must be
        // appended to the file before it is moved into the set.
        std::string text = section_text(s);
        file += "<!--Camera model " + s.name + "-->" + text;
        texts.insert(std::move(text));
    }
    file += "<!--End of file-->\n";
    // This guards the result as a whole: a change that makes two differing sections alike, or
    // splits equal ones, shifts the number even if the counts per feature still hold.
    if (texts.size() != 31)
        errors.push_back("the sections have " + std::to_string(texts.size()) + " distinct texts, expected 31");

    // Any fault ends the run before the output is touched, so an earlier file stays as it was. The
    // exit code is 1 here and 2 for wrong usage.
    if (!errors.empty()) {
        for (const std::string& e : errors)
            fprintf(stderr, "tq_gentl_xml: %s\n", e.c_str());
        return 1;
    }
    // The data goes to a file beside the target and is renamed only when complete, so a failed
    // write does not leave a partial file under the final name.
    const std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    // The order matters: each step runs only if the one before succeeded. fclose is tested too,
    // because buffered data may reach the disk only then and fail. Binary mode keeps the line
    // feeds as they are.
    if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0 ||
        rename(tmp.c_str(), argv[1]) != 0) {
        fprintf(stderr, "tq_gentl_xml: cannot write %s\n", argv[1]);
        return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("tq_gentl_xml: %s: %zu sections (%zu distinct), %zu bytes in %.1f ms\n", argv[1], list.size(), texts.size(),
           file.size(), ms);
    return 0;
}
