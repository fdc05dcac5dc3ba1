// Every kv call of the mode, processing and control groups, with what the dispatch rules say
// about it: which checks it runs, whether it takes the context lock, which entry it reaches.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class Checks {
    Full,       // handle (1) and access (52) checks
    HandleOnly, // handle check only: served for a restricted process
    None,       // no checks: a bad handle ends at the attach (20)
    NoAttach,   // handle and access checks only, then 0
    NoHandle,   // the handle is not looked at
};

struct KvCall {
    std::string name;
    Checks checks;
    int lock;         // lock flag of the attachment
    int slot;         // the family entry the call reaches, -1 for none
    int owner_result; // answer for the owner with the recording family and default results
    std::function<int(void*)> invoke;
};

// The table; `invoke` passes valid arguments so that only the handle decides.
const std::vector<KvCall>& kv_calls();
