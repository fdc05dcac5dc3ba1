// The repository's L814 timing text, read whole (the build names its file in TQ_L814_TEXT).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace nbtest {

inline std::string l814() {
    std::ifstream in(TQ_L814_TEXT);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace nbtest
