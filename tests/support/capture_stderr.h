// Captures what the code under test writes to stderr (file descriptor 2) while the object lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tqtest {

class CaptureStderr {
  public:
    CaptureStderr() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~CaptureStderr() {
        restore();
        fclose(file_);
    }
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
};

} // namespace tqtest
