// The description generator's composition helpers and the checks it runs on its inputs before it writes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "catalogue.h"

namespace gentl_xml {

// A row of core's model-name table.
struct ModelName {
    unsigned model;
    int variant; // -1: every variant without its own row
    const char* text;
    int line;
    const char* file = ""; // the catalogue file of the row, from the repository's root
};

// A row of the GenTL identification table.
struct IdentificationRow {
    const char* name;
    const char* interface_id;
    unsigned mosaic;
    std::vector<unsigned> keys;
    int line;
    const char* file = ""; // the catalogue file of the row, from the repository's root
};

// A product described by the section of another (the camera catalogue's PRODUCT_LIKE rows): serial keys.
struct LikeRow {
    unsigned key;
    unsigned like;
};

// Core's name of a serial number: an exact variant row before the row for every other variant.
const char* core_name(const std::vector<ModelName>& names, unsigned serial);

bool listed(const std::vector<std::string>& list, const char* name);
bool declares(const Section& s, const Feature& f);
bool is_register_name(const char* limit);
// The registers a feature declares: its value register (or itself), then those of its limits.
std::vector<std::string> feature_registers(const Feature& f);
std::set<std::string> declared_registers(const Section& s);
const Register* register_named(const std::string& name);
const AvailabilityNode* availability_node(const char* name);

// Each check appends one message per fault, naming the input row.
void check_catalogue(std::vector<std::string>& errors);
void check_names(const std::vector<ModelName>& names, const std::vector<Section>& sections,
                 std::vector<std::string>& errors);
void check_identification(const std::vector<ModelName>& names, const std::vector<IdentificationRow>& rows,
                          const std::vector<Section>& sections, std::vector<std::string>& errors,
                          const std::vector<LikeRow>& likes = {});
void check_counts(const std::vector<Section>& sections, std::vector<std::string>& errors);

} // namespace gentl_xml
