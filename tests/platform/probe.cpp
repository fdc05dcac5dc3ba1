// Child process of the lifecycle tests: loads the library objects (so its initialiser runs) and
// reports what a second process sees.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/platform.h"

namespace {

void wait_for_parent() {
    std::string line;
    std::getline(std::cin, line);
}

int report_shared_map() {
    int fd = shm_open(shm_object_path("tqcam_SharedDataMap").c_str(), O_RDONLY, 0);
    if (fd < 0) {
        printf("no map\n");
        return 1;
    }
    unsigned char bytes[16] = {};
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    uint64_t marker;
    uint32_t count;
    memcpy(&marker, bytes, 8);
    memcpy(&count, bytes + 8, 4);
    printf("count=%u marker=%llx read=%zd\n", count, static_cast<unsigned long long>(marker), n);
    fflush(stdout);
    wait_for_parent();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "report") return report_shared_map();
    if (cmd == "nofile" && argc > 2) {
        // Lower the limits, then start again so that the initialiser runs under them.
        rlimit lim{64, static_cast<rlim_t>(strtoull(argv[2], nullptr, 10))};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            printf("setrlimit failed\n");
            return 1;
        }
        char self[] = "/proc/self/exe";
        char report[] = "nofile-report";
        char* args[] = {argv[0], report, nullptr};
        execv(self, args);
        return 1;
    }
    if (cmd == "nofile-report") {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        printf("soft=%llu\n", static_cast<unsigned long long>(lim.rlim_cur));
        return 0;
    }
    if (cmd == "count" && argc > 3) {
        // Adds 1 to the number in the file, n times, each read and write under the enumeration lock.
        const int n = atoi(argv[2]);
        for (int i = 0; i < n; ++i) {
            // A take that times out (another process kept the lock past its 1 s wait, as on a loaded machine) is
            // tried again, as the library's opens and closes wait for it in rounds; a minute of them is a fault.
            int rounds = 0;
            while (LockMultipleProcessAccess(1) != 1) {
                if (++rounds == 60) {
                    printf("lock failed\n");
                    return 1;
                }
            }
            FILE* f = fopen(argv[3], "r+");
            long value = 0;
            if (!f || fscanf(f, "%ld", &value) != 1) {
                printf("no count\n");
                return 1;
            }
            sched_yield(); // another process that took the lock beside us would now read the same value
            rewind(f);
            fprintf(f, "%ld\n", value + 1);
            fclose(f);
            unLockMultipleProcessAccess(1);
        }
        printf("done\n");
        return 0;
    }
    if (cmd == "prefix") {
        printf("prefix=%s\n", shm_prefix());
        return 0;
    }
    if (cmd == "holdenum") {
        printf("locked=%d\n", LockMultipleProcessAccess(1));
        fflush(stdout);
        wait_for_parent();
        unLockMultipleProcessAccess(1);
        return 0;
    }
    return 2;
}
