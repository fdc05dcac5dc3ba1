// Registers of a simulated device by address, each with optional hooks on read and on write. An
// address the file does not define is not there: the model reports what reaches it.
#pragma once

#include <functional>
#include <map>

namespace tqsim {

template <typename Address, typename Value> class RegisterFile {
  public:
    using ReadHook = std::function<Value(Value stored)>;
    using WriteHook = std::function<void(Value written)>;

    void define(Address a, Value initial, WriteHook on_write = {}, ReadHook on_read = {}) {
        regs_[a] = Reg{initial, std::move(on_write), std::move(on_read)};
    }
    bool defined(Address a) const { return regs_.count(a) != 0; }

    // false for an address the file does not hold.
    bool read(Address a, Value* value) {
        auto it = regs_.find(a);
        if (it == regs_.end()) return false;
        *value = it->second.on_read ? it->second.on_read(it->second.value) : it->second.value;
        return true;
    }
    bool write(Address a, Value value) {
        auto it = regs_.find(a);
        if (it == regs_.end()) return false;
        it->second.value = value;
        if (it->second.on_write) it->second.on_write(value);
        return true;
    }

    // The stored value and a direct store, without the hooks (tests and the model itself).
    Value peek(Address a) const {
        auto it = regs_.find(a);
        return it == regs_.end() ? Value{} : it->second.value;
    }
    void poke(Address a, Value value) {
        auto it = regs_.find(a);
        if (it != regs_.end()) it->second.value = value;
    }

  private:
    struct Reg {
        Value value;
        WriteHook on_write;
        ReadHook on_read;
    };
    std::map<Address, Reg> regs_;
};

} // namespace tqsim
