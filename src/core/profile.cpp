// Camera profile entry points: applying the camera-kept list and profile once per camera, saving the
// profile to the camera's flash, and the kv family's profile reader.
#include "core/profile.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/camera.h"
#include "core/camera_files.h"
#include "core/dispatch.h"
#include "core/identify.h"
#include "platform/platform.h"
#include "platform/text_reader.h"
#include "tqcam/kv.h"
#include "tqcam/kvfs.h"

namespace {

constexpr size_t kCameraListBuffer = 0x80000; // the family's own list reader fills this much at most
constexpr size_t kProfileBuffer = 0xA0000;
constexpr size_t kListSpare = 128;
constexpr size_t kProfileSpare = 4;
constexpr int kProfileRow = 256;

const char* value_start(const char* line) {
    const char* p = strchr(line, '=');
    if (!p) return nullptr;
    ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p ? p : nullptr;
}

// Makes `text` the camera's own list (the old one released first); 30 when it does not parse, the list
// then being empty.
int parse_camera_list(_DEVICE* h, _CAMERA* camera, const char* text) {
    kvReleaseBadPixelsList(h, &camera->badPixels);
    const int rc = kvParseBadPixelsList(h, text, &camera->badPixels, IsColor(camera));
    if (rc != KV_SUCCESS) {
        TQ_LOG(5, "Error parsing BadPixelList (%d)\n", rc);
        kvReleaseBadPixelsList(h, &camera->badPixels); // nothing of a half-read list stays
        return KV_ERR_SYNTAX;
    }
    TQ_LOG(5, "Successfully parsed BPL file, %d total bad pixels\n", static_cast<int>(camera->badPixels.points_total));
    return KV_SUCCESS;
}

int read_status(CameraFiles::ReadResult r) {
    return r == CameraFiles::ReadResult::NoMemory ? KV_ERR_NO_MEMORY : KV_ERR_FLASH_FS;
}

// What a camera-kept profile reader's failure answers: its 34 is a record list that does not parse (30), its 2 a
// flash that could not be read (33), as the files on the flash answer.
int camera_profile_status(int rc) {
    if (rc == KV_ERR_PROFILE_WRITE) return KV_ERR_SYNTAX;
    if (rc == KV_ERR_READ) return KV_ERR_FLASH_FS;
    return rc;
}

// The bad-pixel file: 0 when absent or parsed, else 33, 15 or 30.
int apply_list_file(CameraFiles& files, _DEVICE* h, _CAMERA* camera) {
    const std::string path = camera_file_path("bad_pixel_list.txt");
    const uint32_t start = timeGetTime();
    TextBuffer text;
    size_t size = 0;
    const CameraFiles::ReadResult r = files.read(path, kListSpare, &text, &size);
    if (r == CameraFiles::ReadResult::NotFound) {
        TQ_LOG(5, "Bad Pixel List file '%s' not found\n", path.c_str());
        return KV_SUCCESS;
    }
    if (r != CameraFiles::ReadResult::Found) return read_status(r);
    TQ_LOG(2, "Time needed to read BPL:%dms\n", static_cast<int>(timeGetTime() - start));
    return parse_camera_list(h, camera, text.get());
}

// The profile file: 0 when absent or applied (the profile-applied flag then set), else 33, 15 or 30.
int apply_profile_file(CameraFiles& files, _DEVICE* h, _CAMERA* camera, const CameraFtbl& table) {
    char name[32];
    snprintf(name, sizeof name, "%08X.txt", camera->dwSerial);
    const std::string path = camera_file_path(name);
    TextBuffer text;
    size_t size = 0;
    const CameraFiles::ReadResult r = files.read(path, kProfileSpare, &text, &size);
    if (r == CameraFiles::ReadResult::NotFound) {
        TQ_LOG(5, "Camera profile file '%s' not found\n", path.c_str());
        return KV_SUCCESS;
    }
    if (r != CameraFiles::ReadResult::Found) return read_status(r);
    if (table.ParseProfile) {
        const int rc = table.ParseProfile(h, text.get());
        if (rc != KV_SUCCESS) {
            TQ_LOG(5, "Error parsing camera profile file (%d)\n", rc);
            return KV_ERR_SYNTAX;
        }
    }
    TQ_LOG(5, "Successfully parsed and applied camera profile file\n");
    camera->bProfileApplied = 1;
    return KV_SUCCESS;
}

} // namespace

int GetParam(const char* line, int32_t* out) {
    const char* p = value_start(line);
    if (!p) return 0;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
    *out = static_cast<int32_t>(v);
    return 1;
}

int GetParamFlt(const char* line, float* out) {
    const char* p = value_start(line);
    if (!p) return 0;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(p, &end);
    if (end == p || errno == ERANGE || !std::isfinite(v) || std::fabs(v) > 3.402823466e38) return 0;
    *out = static_cast<float>(v);
    return 1;
}

extern "C" {

TQ_API int kvApplyCameraProfile(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    _CAMERA* camera = a.cam();
    _DEVICE* h = a.dev();
    const CameraFtbl& table = a.table();
    if (camera->bProfileApplied) return KV_SUCCESS; // applied once per camera
    int result = KV_SUCCESS;

    if (table.ParseBadPixelsListNFFS) {
        TextBuffer buffer(static_cast<char*>(calloc(kCameraListBuffer + 1, 1)));
        if (!buffer) return KV_ERR_NO_MEMORY;
        if (table.ParseBadPixelsListNFFS(h, camera, buffer.get()) != KV_SUCCESS) return KV_ERR_SYNTAX;
        buffer[kCameraListBuffer] = '\0'; // a reader that filled its whole buffer left no end
        if (parse_camera_list(h, camera, buffer.get()) != KV_SUCCESS) return KV_ERR_SYNTAX;
        camera->bProfileApplied = 1;
    }
    if (table.ParseProfileNFFS) {
        const int rc = table.ParseProfileNFFS(h, nullptr);
        if (rc != KV_SUCCESS) {
            TQ_LOG(5, "Error parsing Profile (%d)\n", rc);
            result = camera_profile_status(rc);
        }
    }
    if (!table.ParseProfile && !camera->bTimingText) return result;

    // A failed bind or mount is released by nobody: this thread then holds nothing to release.
    CameraFiles files(handle, CameraFiles::Release::WhenMounted);
    if (!files.mounted()) return result != KV_SUCCESS ? result : KV_ERR_FLASH_FS;
    // The first failure is answered: a camera-kept profile that did not parse stays reported when the list file
    // beside it applies, and a list that could not be read or parsed when the profile file beside it applies.
    const int list = apply_list_file(files, h, camera);
    if (result == KV_SUCCESS) result = list;
    if (camera->iModelFamily != kFamilyKD) {
        const int profile = apply_profile_file(files, h, camera, table);
        if (result == KV_SUCCESS) result = profile;
    }
    return result;
}

TQ_API int kvSaveCameraProfile(void* handle) {
    HandleCall call(handle);
    if (int rc = kv_check_handle(handle)) return rc;
    const time_t now = static_cast<time_t>(platform_clock().wall_us() / 1000000);
    KvAttach a(handle, 1);
    if (!a) return KV_ERR_NO_CONTEXT;
    _CAMERA* camera = a.cam();
    if (!a.table().CreateProfile) {
        kvfsUnmount(kProfileVolume);
        kvfsClose();
        return KV_ERR_FLASH_FS;
    }
    CameraFiles files(handle, CameraFiles::Release::Always);
    if (!files.mounted()) return KV_ERR_FLASH_FS;

    TextBuffer text(static_cast<char*>(calloc(kProfileBuffer, 1)));
    if (!text) return KV_ERR_NO_MEMORY;
    // A profile the family could not write completely is no profile: the stored one stays.
    const int rc = a.table().CreateProfile(a.dev(), camera, text.get());
    if (rc != KV_SUCCESS) {
        TQ_LOG(5, "Error creating camera profile (%d)\n", rc);
        return KV_ERR_PROFILE_WRITE;
    }
    const size_t length = strnlen(text.get(), kProfileBuffer);
    if (length == kProfileBuffer) return KV_ERR_PROFILE_WRITE; // no end: not a text

    if (camera->bHostCopy) {
        struct tm t {};
        localtime_r(&now, &t);
        char name[64];
        snprintf(name, sizeof name, "%08X_%04d%02d%02d_%02d%02d%02d.txt", camera->dwSerial, t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        if (!write_host_copy(host_copy_prefix() + name, text.get(), length, true)) return KV_ERR_PROFILE_WRITE;
    }
    char name[32];
    snprintf(name, sizeof name, "%08X.txt", camera->dwSerial);
    if (!files.replace(camera_file_path(name), text.get(), length)) return KV_ERR_PROFILE_WRITE;
    TQ_LOG(5, "Successfully created camera profile file\n");
    return KV_SUCCESS;
}

TQ_API int kvParseProfile(void* handle, char* text) {
    HandleCall call(handle);
    ContextGuard camera(handle, 1);
    if (!camera) return KV_ERR_NO_CONTEXT;
    if (!text) return KV_ERR_INVALID_ARG;
    _DEVICE* h = static_cast<_DEVICE*>(handle);
    const CameraFtbl* table = family_table(h);
    if (!table) return KV_ERR_NO_CONTEXT;
    _CAMERA* c = camera.get();
    int result = KV_SUCCESS;
    char row[kProfileRow];
    for (const char* p = GetRow(text, row, sizeof row); p && result == KV_SUCCESS; p = GetRow(p, row, sizeof row)) {
        if (!skip_ws(row) || row[0] != '-') continue;
        if (strstr(row, "GainOffset")) {
            GetParam(row, &c->iGainOffset);
        } else if (strstr(row, "DefGain")) {
            GetParam(row, &c->iDefGain);
            if (table->SetDefGain) table->SetDefGain(h, c);
        } else if (strstr(row, "TCa")) {
            GetParamFlt(row, &c->TCa);
        } else if (strstr(row, "TCb")) {
            GetParamFlt(row, &c->TCb);
        } else if (strstr(row, "THa")) {
            GetParamFlt(row, &c->THa);
        } else if (strstr(row, "THb")) {
            GetParamFlt(row, &c->THb);
        } else if (strstr(row, "VSUB")) {
            GetParamFlt(row, &c->VSUB);
        } else if (table->ParseLine) {
            result = table->ParseLine(c, row);
        }
    }
    // The family re-applies its settings without a new timing text.
    if (table->InitHardware) table->InitHardware(h, c, nullptr);
    if (table->SetDefGain) table->SetDefGain(h, c);
    return result;
}

} // extern "C"
