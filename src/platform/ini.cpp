// INI reads through iniparser (the whole file is loaded per call), config.ini keys, the Resources folder.
#include "platform/platform.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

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

// Loads the file, or null when it is absent (checked first, so iniparser prints nothing).
dictionary* load(const char* path) {
    if (!path || access(path, R_OK) != 0) return nullptr;
    return iniparser_load(path);
}

} // namespace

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
