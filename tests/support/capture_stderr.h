// Captures what the code under test writes to stderr (file descriptor 2) while the object lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// A sanitizer that stops the process calls this hook after its report: declared weak, so that a build without one
// finds it null.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace tqtest {

class CaptureStderr {
  public:
    CaptureStderr() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
        outer_ = innermost();
        innermost() = this;
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(pass_on_at_death);
    }
    ~CaptureStderr() {
        restore();
        if (innermost() == this) innermost() = outer_;
        fclose(file_);
    }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    // Everything written so far.
    std::string text() {
        fflush(stderr);
        std::string out;
        long end = lseek(fileno(file_), 0, SEEK_CUR);
        out.resize(static_cast<size_t>(end));
        if (end > 0) {
            ssize_t n = pread(fileno(file_), out.data(), out.size(), 0);
            out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        return out;
    }

  private:
    // A sanitizer's report written while a capture is in force would die with the process in the capture's file:
    // each capture, the innermost first, hands what it holds to the stderr it replaced, which ends at the test's own.
    static void pass_on_at_death() {
        for (CaptureStderr* c = innermost(); c; c = c->outer_) {
            if (c->saved_ < 0) continue;
            const std::string held = c->text();
            for (size_t at = 0; at < held.size();) {
                const ssize_t n = write(c->saved_, held.data() + at, held.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
    }
    static CaptureStderr*& innermost() {
        static CaptureStderr* capture = nullptr;
        return capture;
    }
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
    CaptureStderr* outer_ = nullptr;
};

} // namespace tqtest
