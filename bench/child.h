// Measurements that must run in a fresh process: the bench program starts itself again with "--child <name> ...",
// and main hands those arguments to the function registered under that name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tqbench {

using ChildMain = std::function<int(const std::vector<std::string>& args)>;

inline std::map<std::string, ChildMain>& children() {
    static std::map<std::string, ChildMain> c;
    return c;
}

inline bool register_child(const std::string& name, ChildMain run) {
    children()[name] = std::move(run);
    return true;
}

// Runs this program as a child with "--child <name> <args...>" on the caller's cores, with a shared-memory prefix
// of its own (so that its cameras share nothing with this process's), and answers what it printed on its standard
// output; false when it could not be started or did not end with 0.
bool run_child(const std::string& name, const std::vector<std::string>& args, std::string& output);

} // namespace tqbench
