// INI reads through iniparser (the whole file is loaded per call), config.ini keys, the Resources folder.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <iniparser.h>
}

#ifndef TQCAM_RESOURCES_DIR
#define TQCAM_RESOURCES_DIR "/usr/local/share/tqcam/Resources/"
#endif

namespace {

// iniparser keeps "section:key" in lower case.
std::string format_key(const char* section, const char* key) {
    std::string k = section ? section : "";
    k += ':';
    k += key ? key : "";
    for (char& c : k)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return k;
}

// An INI file of ours is a few kilobytes; anything near this is not one.
constexpr off_t kMaxIniBytes = 1 << 20;

// Says once per process and file (the name and what it names) why an INI file is not read: the reads come again at
// every open.
void warn_once(const char* path, const struct stat* st, const char* why) {
    static std::mutex m;
    static std::set<std::string> warned;
    std::string key = path;
    if (st)
        key += ':' + std::to_string(st->st_dev) + ':' + std::to_string(st->st_ino) + ':' +
               std::to_string(st->st_mode & S_IFMT);
    {
        std::lock_guard<std::mutex> lock(m);
        if (!warned.insert(key).second) return;
    }
    TQ_LOG(4, "INI file %s not read (%s): its defaults stand\n", path, why);
}

// The text of an INI file. False without a word when the file is absent or unreadable; false with a log line when
// it is not a regular file of a bounded size (read_regular_file). A file cut or failing while it was read gives what
// it held.
bool read_text(const char* path, std::vector<char>& text) {
    if (!path) return false;
    struct stat st {};
    switch (read_regular_file(path, kMaxIniBytes, text, &st)) {
    case 0:
    case kFileCutShort:
        return true;
    case kNotRegularFile:
        warn_once(path, &st, "not a regular file");
        return false;
    case kFileTooLarge:
        warn_once(path, &st, "larger than an INI file");
        return false;
    default:
        // A regular file whose read failed gives what it held; a name that could not be opened is absent.
        return S_ISREG(st.st_mode);
    }
}

// Loads the file, or null when it is absent or no INI file. iniparser takes a path alone: it reads the text taken
// from the one descriptor above through an anonymous in-memory file of this process, so that what it parses is
// that text, whatever the name is made to point at meanwhile.
dictionary* load(const char* path) {
    std::vector<char> text;
    if (!read_text(path, text)) return nullptr;
    const int mem = memfd_create("tqcam-ini", MFD_CLOEXEC);
    if (mem < 0) {
        warn_once(path, nullptr, strerror(errno));
        return nullptr;
    }
    size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = write(mem, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    dictionary* d = nullptr;
    if (put == text.size()) {
        char name[48];
        snprintf(name, sizeof name, "/proc/self/fd/%d", mem);
        d = iniparser_load(name);
    } else {
        warn_once(path, nullptr, "no room for its text");
    }
    close(mem);
    return d;
}

} // namespace

bool ini_file_readable(const char* path) {
    std::vector<char> text;
    return read_text(path, text);
}

std::string resources_folder() {
    const char* env = secure_getenv("TQCAM_RESOURCES");
    std::string dir = (env && *env) ? env : TQCAM_RESOURCES_DIR;
    if (dir.back() != '/') dir += '/';
    return dir;
}

int GetPrivateProfileInt(const char* section, const char* key, int default_value, const char* path) {
    dictionary* d = load(path);
    if (!d) return default_value;
    int v = iniparser_getint(d, format_key(section, key).c_str(), default_value);
    iniparser_freedict(d);
    return v;
}

int GetPrivateProfileString(const char* section, const char* key, const char* default_text, char* out, size_t size,
                            const char* path) {
    if (!out || size == 0) return 0;
    dictionary* d = load(path);
    if (!d) return 0;
    const char* v = iniparser_getstring(d, format_key(section, key).c_str(), default_text ? default_text : "");
    size_t n = v ? strnlen(v, size - 1) : 0;
    if (n) memcpy(out, v, n);
    out[n] = '\0';
    iniparser_freedict(d);
    return static_cast<int>(n);
}

int GetRegInt(const char* section, const char* key, int default_value, int hive) {
    (void)hive;
    const std::string path = resources_folder() + "config.ini";
    return GetPrivateProfileInt(section, key, default_value, path.c_str());
}

int GetRegIntOrDefault(const char* key, int family_default) {
    int v = GetRegInt(kConfigSection, key, kRegNotConfigured, 0);
    if (v == kRegNotConfigured) v = GetRegInt(kConfigSection, key, kRegNotConfigured, 1);
    return v == kRegNotConfigured ? family_default : v;
}
