// The description generator's checks: the catalogue agrees with itself, every marker is a model name, every
// enumerable key reaches a fitting section, and the composition counts hold.
#include "checks.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace gentl_xml {

// The match is exact and case-sensitive. An empty list gives false, so a composition without
// exceptions is decided by its groups in declares.
bool listed(const std::vector<std::string>& list, const char* name) {
    for (const std::string& s : list)
        if (s == name) return true;
    return false;
}

const char* core_name(const std::vector<ModelName>& names, unsigned serial) {
    // The low eight bits of the key hold the model and bits 16 to 19 the variant; the other bits
    // play no part. Key 0x00030042 gives model 0x42, variant 3.
    const unsigned model = serial & 0xFF, variant = (serial >> 16) & 0xF;
    const char* fallback = "UNKNOWN DEVICE";
    for (const ModelName& n : names) {
        if (n.model != model) continue;
        // An exact variant returns at once while a -1 row is only remembered, so it does not
        // matter which of the two comes first in the table. Of several -1 rows for one model the
        // last one counts.
        if (n.variant == static_cast<int>(variant)) return n.text;
        if (n.variant == -1) fallback = n.text;
    }
    return fallback;
}

// The without list is asked first, so it beats both the with list and the groups. The with list
// then adds a feature whose group the composition lacks.
bool declares(const Section& s, const Feature& f) {
    const Composition& c = *s.composition;
    if (listed(c.without, f.name)) return false;
    if (listed(c.with, f.name)) return true;
    return (c.groups & f.group) != 0;
}

// A null limit counts as length 0 and gives false. The name must be longer than the suffix itself:
// "GainMaxReg" would be a register, while "100" and a bare "Reg" would be constants.
bool is_register_name(const char* limit) {
    const size_t n = limit ? strlen(limit) : 0;
    return n > 3 && !strcmp(limit + n - 3, "Reg");
}

std::vector<std::string> feature_registers(const Feature& f) {
    std::vector<std::string> regs;
    // A feature without a value register is a register under its own name. Constant limits are
    // left out, and the order built here is the order in which section_text writes a feature's
    // registers.
    regs.push_back(f.value ? f.value : f.name);
    if (is_register_name(f.min)) regs.push_back(f.min);
    if (is_register_name(f.max)) regs.push_back(f.max);
    if (is_register_name(f.inc)) regs.push_back(f.inc);
    if (f.locked) regs.push_back(f.locked);
    return regs;
}

// The set gathers the registers of the features that the section declares. write_register uses it
// to filter invalidators, and check_counts to count sections per register.
std::set<std::string> declared_registers(const Section& s) {
    std::set<std::string> regs;
    for (const Feature& f : features())
        if (declares(s, f))
            for (const std::string& r : feature_registers(f))
                regs.insert(r);
    return regs;
}

const Register* register_named(const std::string& name) {
    for (const Register& r : registers())
        if (name == r.name) return &r;
    return nullptr;
}

void check_catalogue(std::vector<std::string>& errors) {
    std::set<std::string> referenced;
    for (const Feature& f : features())
        for (const std::string& r : feature_registers(f)) {
            if (!register_named(r)) errors.push_back(std::string("catalogue: ") + f.name + " names no register " + r);
            // The insert fails for a name already seen, so this also catches one feature that
            // names a register twice, say as both min and max. Single ownership keeps section_text
            // from writing two nodes of the same name.
            if (!referenced.insert(r).second)
                errors.push_back(std::string("catalogue: register ") + r + " belongs to two features");
        }
    // The opposite direction: section_text reaches registers only through features, so a register
    // that no feature names would silently stay out of the output.
    for (const Register& r : registers())
        if (!referenced.count(r.name))
            errors.push_back(std::string("tools/gentl_xml/registers.inc: ") + r.name + " has no feature");
    // Both lists are matched by plain string comparison when registers are written, so a misspelt
    // name would just match nothing there. It has to be caught here.
    for (const Invalidation& inv : invalidations())
        for (const std::vector<std::string>* list : {&inv.registers, &inv.by})
            for (const std::string& r : *list)
                if (!register_named(r)) errors.push_back("catalogue: invalidator names no register " + r);
    // An entry's availability node reads a register of its own feature's section: one the core declares.
    for (const Feature& f : features())
        for (const Entry& e : f.entries) {
            if (!e.available) continue;
            const AvailabilityNode* node = availability_node(e.available);
            if (!node)
                errors.push_back(std::string("catalogue: ") + f.name + " " + e.name + " names no availability node " +
                                 e.available);
            else if (!register_named(node->reg))
                errors.push_back(std::string("catalogue: availability node ") + node->name + " names no register " +
                                 node->reg);
        }
}

// Returns null for an unknown name. The name itself must not be null, so callers test
// Entry::available first.
const AvailabilityNode* availability_node(const char* name) {
    for (const AvailabilityNode& n : availability_nodes())
        if (!strcmp(n.name, name)) return &n;
    return nullptr;
}

void check_names(const std::vector<ModelName>& names, const std::vector<Section>& list,
                 std::vector<std::string>& errors) {
    std::set<std::string> texts;
    for (const ModelName& n : names) {
        if (strlen(n.text) > 15)
            errors.push_back(std::string(n.file) + ":" + std::to_string(n.line) + ": \"" + n.text +
                             "\" is longer than 15 characters");
        // The set serves twice: a failed insert reveals a repeated name here, and the marker loop
        // below looks section names up in it.
        if (!texts.insert(n.text).second)
            errors.push_back(std::string(n.file) + ":" + std::to_string(n.line) + ": \"" + n.text + "\" repeats");
    }
    std::map<std::string, int> markers;
    for (const Section& s : list) {
        const std::string where = "tools/gentl_xml/sections.inc:" + std::to_string(s.line) + ": \"" + s.name + "\"";
        if (!texts.count(s.name)) errors.push_back(where + " is not a name of core's model table");
        // emplace leaves an existing entry alone, so a third use of a marker is also reported
        // against the line of the first.
        auto [it, fresh] = markers.emplace(s.name, s.line);
        if (!fresh) errors.push_back(where + " repeats the marker of line " + std::to_string(it->second));
    }
}

// Every key that an enumerable interface ("USB3", "UVC") lists must be listed under core's name of it, which must
// mark a section of its family whose Bayer entries fit the key's mosaic; a product like another is described by
// that one's section. "IIDC" cannot meet the rule (see sections.inc) and lists no camera that a transport opens,
// so it is left out.
void check_identification(const std::vector<ModelName>& names, const std::vector<IdentificationRow>& rows,
                          const std::vector<Section>& list, std::vector<std::string>& errors,
                          const std::vector<LikeRow>& likes) {
    const struct {
        const char* interface_id;
        Family family;
    } enumerable[] = {{"USB3", Family::kd}, {"UVC", Family::kf}};
    for (const IdentificationRow& row : rows) {
        for (const auto& e : enumerable) {
            // A row whose interface is not in the table above matches neither entry and passes
            // without a check.
            if (strcmp(row.interface_id, e.interface_id)) continue;
            for (unsigned key : row.keys) {
                // snprintf cuts an overlong text off at the buffer's size, so a long name shortens
                // the message and does no more.
                char where[200];
                snprintf(where, sizeof where, "%s:%d: key 0x%08X (\"%s\", %s, mosaic %u)", row.file, row.line, key,
                         row.name, row.interface_id, row.mosaic);
                const char* name = core_name(names, key);
                // Two names are in play: name comes from the camera's own key, marker from the key
                // that describes it. Without a like row they are the same. With a row {A, B}, key
                // A is opened under A's name but needs a section marked with B's. The lookup is a
                // single step: a row for B is not followed.
                unsigned described = key;
                for (const LikeRow& like : likes)
                    if (like.key == key) described = like.like;
                const char* marker = core_name(names, described);
                const Section* section = nullptr;
                for (const Section& s : list)
                    if (s.name == marker) section = &s;
                // The family and mosaic tests below read the section, so without one there is
                // nothing further to compare for this key.
                if (!section) {
                    errors.push_back(std::string(where) + ": its name \"" + marker + "\" marks no section");
                    continue;
                }
                // A consumer sees one name for the camera: listed, opened and in the camera interface's list.
                if (strcmp(row.name, name) != 0)
                    errors.push_back(std::string(where) + ": listed as \"" + row.name + "\", opened as \"" + name +
                                     "\"");
                if (section->family != e.family) {
                    errors.push_back(std::string(where) + ": \"" + marker + "\" is a " + family_name(section->family) +
                                     " section, not " + family_name(e.family));
                    continue;
                }
                const Pixels p = section->composition->pixels;
                // Mosaic 1 takes the monochrome sets, 2 takes RG or RGBayer, 3 takes BG and 5
                // takes GB. Any other value fits no set and is reported, and a section with GR or
                // None fits no mosaic.
                const bool fits =
                    (row.mosaic == 1 && (p == Pixels::MonoA || p == Pixels::MonoB || p == Pixels::Mono8Only)) ||
                    (row.mosaic == 2 && (p == Pixels::RG || p == Pixels::RGBayer)) ||
                    (row.mosaic == 3 && p == Pixels::BG) || (row.mosaic == 5 && p == Pixels::GB);
                if (!fits)
                    errors.push_back(std::string(where) + ": the pixel formats of \"" + marker +
                                     "\" do not fit the mosaic");
            }
        }
    }
}

void check_counts(const std::vector<Section>& list, std::vector<std::string>& errors) {
    const auto& rows = composition_rows();
    std::vector<int> per_row(rows.size(), 0);
    for (const Section& s : list) {
        const int row = s.composition->row;
        // Rows are 1-based, so the range tests must come before rows[row - 1] is read. A section
        // that fails is not tallied, which can also make its row's total come out short below.
        if (row < 1 || row > static_cast<int>(rows.size()) || rows[row - 1].family != s.family) {
            errors.push_back("tools/gentl_xml/sections.inc:" + std::to_string(s.line) + ": \"" + s.name + "\" is a " +
                             family_name(s.family) + " section with the composition " + s.composition->id +
                             " of another family");
            continue;
        }
        ++per_row[row - 1];
    }
    for (size_t i = 0; i < rows.size(); ++i)
        if (per_row[i] != rows[i].sections)
            errors.push_back("composition row " + std::to_string(i + 1) + " (" + family_name(rows[i].family) + "): " +
                             std::to_string(per_row[i]) + " sections, expected " + std::to_string(rows[i].sections));
    for (const Feature& f : features()) {
        int n = 0;
        // One tally per entry, in step with f.entries. A section adds to it only if it declares
        // the feature, whatever the entry's own predicate says.
        std::vector<int> entries(f.entries.size(), 0);
        for (const Section& s : list) {
            if (!declares(s, f)) continue;
            ++n;
            for (size_t i = 0; i < f.entries.size(); ++i)
                entries[i] += f.entries[i].offered(s) ? 1 : 0;
        }
        if (n != f.sections)
            errors.push_back(std::string("feature ") + f.name + ": declared by " + std::to_string(n) +
                             " sections, expected " + std::to_string(f.sections));
        for (size_t i = 0; i < f.entries.size(); ++i) {
            // A count of -1 stands for the n just found, not for f.sections, so a wrong feature
            // total is not reported again for each such entry. With n = 12, an entry marked -1
            // must be in 12 sections and one marked 4 in 4.
            const int expected = f.entries[i].sections < 0 ? n : f.entries[i].sections;
            if (entries[i] != expected)
                errors.push_back(std::string("feature ") + f.name + ", entry " + f.entries[i].name + ": in " +
                                 std::to_string(entries[i]) + " sections, expected " + std::to_string(expected));
        }
    }
    // The sets are built once per section up front; otherwise each register in the loop below
    // would build them all again.
    std::vector<std::set<std::string>> declared;
    for (const Section& s : list)
        declared.push_back(declared_registers(s));
    for (const Register& r : registers()) {
        int n = 0;
        for (const std::set<std::string>& d : declared)
            n += d.count(r.name) ? 1 : 0;
        if (n != r.sections)
            errors.push_back(std::string("register ") + r.name + ": declared by " + std::to_string(n) +
                             " sections, expected " + std::to_string(r.sections));
    }
}

} // namespace gentl_xml
