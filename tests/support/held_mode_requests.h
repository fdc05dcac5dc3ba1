// A camera whose status thread runs its rounds but applies no mode request while held: for the cases that end a call
// in its wait for a request (a stop of the thread, a close of the handle) and need the call to be in that wait first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace tqtest {

// Wraps two entries of this process's family table of the camera: LoadTG skips the upload while held (the round goes
// on, and nothing else of it changes), and IsSetModeComplete tells each look that found the request unapplied, so that
// a test waits for a caller to be in its wait rather than for time to pass. One camera at a time.
class HeldModeRequests {
  public:
    explicit HeldModeRequests(void* handle) {
        {
            std::lock_guard hold(lock_);
            looks_ = 0;
        }
        held_.store(true);
        // The status thread reads its entries in its rounds, and a caller's look in its call, both under the state
        // lock.
        const StateLock state(handle);
        CameraFtbl* t = family_table(static_cast<_DEVICE*>(handle));
        if (t->LoadTG != load_tg) {
            load_tg_entry_ = t->LoadTG;
            t->LoadTG = load_tg;
        }
        if (t->IsSetModeComplete != is_complete) {
            is_complete_entry_ = t->IsSetModeComplete;
            t->IsSetModeComplete = is_complete;
        }
    }
    // The status thread applies requests again; the entries stay wrapped and pass through.
    void release() { held_.store(false); }
    // Waits until a caller's look has found its request unapplied (true); false after a minute, which only ends a
    // failing case.
    bool until_a_look_found_it_unapplied() {
        std::unique_lock hold(lock_);
        return looked_.wait_for(hold, std::chrono::minutes(1), [] { return looks_ > 0; });
    }

  private:
    using Entry = int (*)(_DEVICE*, _CAMERA*);
    static int load_tg(_DEVICE* h, _CAMERA* camera) {
        const Entry entry = load_tg_entry_.load();
        return held_.load() || !entry ? 0 : entry(h, camera);
    }
    static int is_complete(_DEVICE* h, _CAMERA* camera) {
        const Entry entry = is_complete_entry_.load();
        const int answer = entry ? entry(h, camera) : 1;
        if (answer == 0) {
            std::lock_guard hold(lock_);
            ++looks_;
            looked_.notify_all();
        }
        return answer;
    }
    // The table holds plain functions: what they need lives here, for the one camera held at a time.
    static inline std::atomic<bool> held_{false};
    static inline std::atomic<Entry> load_tg_entry_{nullptr};
    static inline std::atomic<Entry> is_complete_entry_{nullptr};
    static inline std::mutex lock_;
    static inline std::condition_variable looked_;
    static inline int looks_ = 0; // under lock_
};

} // namespace tqtest
