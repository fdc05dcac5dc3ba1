// The enumeration lock held for a scope: opens, closes and the open-handle counts run under it.
#pragma once

#include "platform/platform.h"

class EnumLock {
  public:
    // Waits in rounds of 1000 ms until the lock is taken; an open or close must not go ahead
    // unlocked just because another thread held the lock for a while.
    EnumLock() {
        if (!RetInterProcessData()->enum_mutex) return;
        while (!LockMultipleProcessAccess(1)) {
        }
        held_ = true;
    }
    ~EnumLock() {
        if (held_) unLockMultipleProcessAccess(1);
    }
    EnumLock(const EnumLock&) = delete;
    EnumLock& operator=(const EnumLock&) = delete;

  private:
    bool held_ = false;
};
