// Reads of text files from the Resources folder, whose names outside input may point anywhere.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"

int read_regular_file(const char* path, size_t max_bytes, std::vector<char>& text, struct stat* st) {
    text.clear();
    if (!path) return ENOENT;
    // Non-blocking: a FIFO of that name must not hold the open up; regular files ignore the flag.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat own {};
    struct stat& s = st ? *st : own;
    int rc = 0;
    if (fstat(fd, &s) != 0) {
        rc = errno;
    } else if (!S_ISREG(s.st_mode)) {
        rc = kNotRegularFile;
    } else if (static_cast<unsigned long long>(s.st_size) > max_bytes) {
        rc = kFileTooLarge;
    } else {
        try {
            text.resize(static_cast<size_t>(s.st_size));
        } catch (const std::bad_alloc&) {
            rc = ENOMEM;
        }
        size_t got = 0;
        while (rc == 0 && got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) rc = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (rc == 0 && got < text.size()) rc = kFileCutShort;
        if (rc != ENOMEM) text.resize(got);
    }
    close(fd);
    return rc;
}
