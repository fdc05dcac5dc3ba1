// Writes seeds of the gentl_section fuzz target cut from the generated device description file: its first, a
// middle and its last section, and names of which one is a prefix of the other, each in the blob with its
// neighbours. A seed is the name's length (one byte), the name, then the blob.
// Usage: tq_gentl_section_seed <Telqa_gentl.xml> <folder>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Cut {
    std::string name;
    std::string text; // the marker and the section up to the next marker
};

std::vector<Cut> cut(const std::string& file) {
    static const std::string marker = "<!--Camera model ";
    std::vector<Cut> list;
    for (size_t pos = file.find(marker); pos != std::string::npos;) {
        const size_t name_end = file.find("-->", pos);
        size_t next = file.find(marker, name_end);
        const size_t end = next == std::string::npos ? file.find("<!--End of file", name_end) : next;
        if (name_end == std::string::npos || end == std::string::npos) break;
        list.push_back({file.substr(pos + marker.size(), name_end - pos - marker.size()), file.substr(pos, end - pos)});
        pos = next;
    }
    return list;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <Telqa_gentl.xml> <folder>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<Cut> sections = cut(text.str());
    if (sections.size() < 3) {
        fprintf(stderr, "%s: no sections\n", argv[1]);
        return 1;
    }
    // Seed file, the name looked for, and the run of sections [first, last] the blob holds.
    struct Seed {
        const char* file;
        std::string name;
        size_t first, last;
    };
    const size_t middle = sections.size() / 2, end = sections.size() - 1;
    std::vector<Seed> seeds = {
        {"real_first_section", sections[0].name, 0, 1},
        {"real_middle_section", sections[middle].name, middle - 1, middle + 1},
        {"real_last_section", sections[end].name, end - 1, end},
    };
    // Neighbours of which one name starts with the other ("TQ-83 Mono", "TQ-83 Mono+"): both names of the first
    // such pair, and the shorter of the second.
    std::vector<size_t> pairs;
    for (size_t i = 0; i + 1 < sections.size(); ++i) {
        const std::string& a = sections[i].name;
        const std::string& b = sections[i + 1].name;
        if (b.size() > a.size() && b.compare(0, a.size(), a) == 0) pairs.push_back(i);
    }
    if (pairs.size() < 2) {
        fprintf(stderr, "%s: fewer than two prefix pairs\n", argv[1]);
        return 1;
    }
    seeds.push_back({"real_prefix_pair_short", sections[pairs[0]].name, pairs[0], pairs[0] + 1});
    seeds.push_back({"real_prefix_pair_long", sections[pairs[0] + 1].name, pairs[0], pairs[0] + 1});
    seeds.push_back({"real_prefix_pair_short_2", sections[pairs[1]].name, pairs[1], pairs[1] + 1});
    for (const Seed& s : seeds) {
        if (s.name.size() > 255) return 1;
        std::string blob = "<?xml version=\"1.0\"?>\n";
        for (size_t i = s.first; i <= s.last; ++i)
            blob += sections[i].text;
        blob += "<!--End of file-->\n";
        std::ofstream out(std::string(argv[2]) + "/" + s.file, std::ios::binary);
        out.put(static_cast<char>(s.name.size()));
        out << s.name << blob;
        if (!out) return 1;
    }
    return 0;
}
