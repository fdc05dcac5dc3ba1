// Points stderr at /dev/null, or closes it, for a scope: the GenTL benchmarks' log lines go nowhere, or are
// refused (the share of a call spent logging).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace gentl_bench {

class Stderr {
  public:
    explicit Stderr(bool closed) {
        fflush(stderr);
        saved_ = dup(2);
        if (closed) {
            close(2);
        } else {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(null);
        }
    }
    ~Stderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    Stderr(const Stderr&) = delete;
    Stderr& operator=(const Stderr&) = delete;

  private:
    int saved_;
};

} // namespace gentl_bench
