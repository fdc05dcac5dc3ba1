// A scope guard for one bit of a bit-lock word (Lock / unLock).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Holds one bit of a lock word for a scope; held() is false when it could not be had in time.
class BitLockGuard {
  public:
    BitLockGuard(uint32_t& word, int bit, uint32_t timeout_ms)
        : word_(word), bit_(bit), held_(Lock(word, bit, timeout_ms) != 0) {}
    ~BitLockGuard() {
        if (held_) unLock(word_, bit_);
    }
    BitLockGuard(const BitLockGuard&) = delete;
    BitLockGuard& operator=(const BitLockGuard&) = delete;
    bool held() const { return held_; }

  private:
    uint32_t& word_;
    int bit_;
    bool held_;
};
