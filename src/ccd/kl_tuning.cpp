// kl cooler tuning: the model's INI file in the Resources folder (the master) and the camera's own copy
// "kvf1/%08X.tng" on its flash, loaded into the camera context at bring-up.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ccd/kl.h"
#include "ccd/relaxed.h"
#include "core/camera_files.h"
#include "core/catalogue.h"
#include "platform/platform.h"
#include "tqcam/kvfs.h"

namespace {

// The copy's row keys, in word order; the eleventh word is "TMAX" there (stored copies use it).
const char* const kCopyKeys[kPidSideWords] = {"TTP",   "TKF", "TKP", "TKI", "TKD", "TMAX0",
                                              "TMAX1", "FTP", "FKP", "FKF", "TMAX"};
constexpr const char* kCameraSide = "Camera";
constexpr const char* kCoolerSide = "Cooler";
constexpr size_t kRowBytes = 256;

// Applies one NUL-terminated row.
void apply_row(const char* row, KlTuning* t) {
    while (*row == ' ' || *row == '\t')
        ++row;
    if (*row == '\0') return;
    if (strncmp(row, "TADJ=", 5) == 0) {
        kl_ReadOffsets(row + 5, t->offsets, kKlTemperatures);
        return;
    }
    const bool camera_side = strncmp(row, "LC_", 3) == 0;
    if (!camera_side && strncmp(row, "LH_", 3) != 0) return;
    const char* key = row + 3;
    const char* eq = strchr(key, '=');
    if (!eq) return;
    for (int k = 0; k < kPidSideWords; ++k) {
        if (strlen(kCopyKeys[k]) != static_cast<size_t>(eq - key) || strncmp(key, kCopyKeys[k], eq - key) != 0)
            continue;
        char* end = nullptr;
        errno = 0;
        const long long v = strtoll(eq + 1, &end, 10);
        if (end == eq + 1) return; // no number: the row matches no key
        t->pid[(camera_side ? 0 : kPidSideWords) + k] = static_cast<uint16_t>(static_cast<unsigned long long>(v));
        return;
    }
}

std::string copy_path(const _CAMERA* camera) {
    char name[32];
    snprintf(name, sizeof name, "%08X.tng", camera->dwSerial);
    return camera_file_path(name);
}

// The INI file's words and offsets over the context's current values; 21 when it names another camera.
int read_ini(const std::string& ini, const _CAMERA* camera, KlTuning* t) {
    char text[kRowBytes];
    GetPrivateProfileString("Settings", "SerialNumber", "0", text, sizeof text, ini.c_str());
    const auto serial = static_cast<uint32_t>(strtoull(text, nullptr, 0));
    if (serial != 0 && serial != camera->dwSerial) return kKlErrForeignTuning;

    char key[32];
    snprintf(key, sizeof key, "TADJ_%08X", camera->dwSerial);
    if (GetPrivateProfileString("TADJ", key, "", text, sizeof text, ini.c_str()) > 0) {
        if (kl_ReadOffsets(text, t->offsets, kKlTemperatures) == 0)
            for (double& o : t->offsets)
                o = 0.0;
    }
    const char* sides[2] = {kCameraSide, kCoolerSide};
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < kPidSideWords; ++k)
            t->pid[s * kPidSideWords + k] = static_cast<uint16_t>(
                GetPrivateProfileInt(sides[s], kPidKeys[k], kDefaultPid[s * kPidSideWords + k], ini.c_str()));
    for (int s = 0; s < 2; ++s) {
        char section[32];
        snprintf(section, sizeof section, "%s_%08X", sides[s], camera->dwSerial);
        for (int k = 0; k < kPidSideWords; ++k) {
            uint16_t& word = t->pid[s * kPidSideWords + k];
            word = static_cast<uint16_t>(GetPrivateProfileInt(section, kPidKeys[k], word, ini.c_str()));
        }
    }
    return KV_SUCCESS;
}

// Writes the camera's flash copy when it has none. Failures are logged, never reported.
void write_copy_once(_DEVICE* h, const _CAMERA* camera, const KlTuning& t) {
    CameraFiles files(h, CameraFiles::Release::WhenBound);
    if (!files.mounted()) return;
    const std::string path = copy_path(camera);
    if (IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_RDONLY, 0)) {
        IFM_Close(f); // the camera keeps the copy it has
        return;
    }
    IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_WRITE_NEW, 0);
    if (!f) return;
    const std::string text = kl_TuningText(t);
    const int wrote = IFM_Write(f, text.data(), static_cast<uint32_t>(text.size()));
    const int closed = IFM_Close(f);
    // A cut copy would be kept for good (it exists) and read by hosts without the INI file: drop it, so
    // that the next bring-up writes it whole.
    if (wrote != static_cast<int>(text.size()) || closed != 0) {
        TQ_LOG(5, "Write failed req:%d, ret:%d; '%s' removed\n", static_cast<int>(text.size()), wrote, path.c_str());
        IFM_Unlink(path.c_str());
    }
}

// Reads the camera's flash copy over `t`: 0, 33 or 15.
int read_copy(_DEVICE* h, const _CAMERA* camera, KlTuning* t) {
    CameraFiles files(h, CameraFiles::Release::WhenBound);
    if (!files.mounted()) return KV_ERR_FLASH_FS;
    const std::string path = copy_path(camera);
    IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_RDONLY, 0);
    if (!f) {
        TQ_LOG(5, "L calibration file '%s' not found\n", path.c_str());
        return KV_ERR_FLASH_FS;
    }
    int result = KV_ERR_FLASH_FS;
    IFM_STAT stat{};
    const int rc = IFM_Fstat(f, &stat);
    if (rc != 0) {
        TQ_LOG(5, "Fstat failed (%d)\n", rc);
    } else if (stat.size > kMaxTuningCopy) {
        TQ_LOG(5, "L calibration file '%s' has %u bytes; not read\n", path.c_str(), stat.size);
    } else if (TextBuffer text{static_cast<char*>(malloc(size_t{stat.size} + 1))}; !text) {
        result = KV_ERR_NO_MEMORY;
    } else {
        const int got = stat.size == 0 ? 0 : IFM_Read(f, text.get(), stat.size);
        if (got != static_cast<int>(stat.size)) {
            TQ_LOG(5, "Read failed req:%d, ret:%d\n", static_cast<int>(stat.size), got);
        } else {
            text[stat.size] = '\0';
            kl_ParseTuningText(text.get(), stat.size, t);
            result = KV_SUCCESS;
        }
    }
    IFM_Close(f);
    return result;
}

} // namespace

const char* const kPidKeys[kPidSideWords] = {"TTP",   "TKF", "TKP", "TKI", "TKD", "TMAX0",
                                             "TMAX1", "FTP", "FKP", "FKF", "FMAX"};
const uint16_t kDefaultPid[kPidWords] = {
    2000, 110, 3200, 36, 0, 2047, 2047, 3600, 1000, 86, 1750, // camera side
    3000, 90,  2000, 0,  0, 900,  1600, 3600, 1000, 86, 1750, // cooler side
};

std::string kl_tuning_file(uint32_t model) {
    // Built from the catalogue row's code, never from the camera's bytes: only a row with the trait names a file.
    const CameraModel* row = catalogue_model(model);
    if (!row || (row->traits & kCoolerTuning) == 0) return {};
    const uint32_t code = row->code;
    const char name[] = {static_cast<char>(code), static_cast<char>(code >> 8), static_cast<char>(code >> 16),
                         static_cast<char>(code >> 24), '\0'};
    return std::string(name) + ".tng";
}

int kl_ReadOffsets(const char* text, double* out, int max) {
    int n = 0;
    const char* p = text;
    while (n < max) {
        char* end = nullptr;
        const double v = strtod(p, &end);
        if (end == p) break;
        out[n++] = std::isfinite(v) ? v : 0.0;
        p = end;
    }
    return n;
}

void kl_ParseTuningText(const char* text, size_t size, KlTuning* tuning) {
    char row[kRowBytes];
    size_t i = 0;
    while (i < size && text[i] != '\0') {
        size_t n = 0;
        for (; i < size && text[i] != '\0' && text[i] != '\n' && text[i] != '\r'; ++i)
            if (n + 1 < sizeof row) row[n++] = text[i];
        row[n] = '\0';
        apply_row(row, tuning);
        while (i < size && (text[i] == '\n' || text[i] == '\r'))
            ++i;
    }
}

std::string kl_TuningText(const KlTuning& t) {
    std::string text = "TADJ=";
    char item[400];
    for (int k = 0; k < kKlTemperatures; ++k) {
        snprintf(item, sizeof item, k ? " %lf" : "%lf", t.offsets[k]);
        text += item;
    }
    text += '\n';
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < kPidSideWords; ++k) {
            snprintf(item, sizeof item, "%s_%s=%d\n", s ? "LH" : "LC", kCopyKeys[k],
                     static_cast<int>(t.pid[s * kPidSideWords + k]));
            text += item;
        }
    return text;
}

KlTuning kl_default_tuning() {
    KlTuning t{};
    memcpy(t.pid, kDefaultPid, sizeof t.pid);
    return t;
}

KlTuning kl_load_tuning(_CAMERA* camera) {
    KlTuning t{};
    tTUNING& c = camera->tuning;
    for (int i = 0; i < kPidWords; ++i)
        t.pid[i] = relaxed_load(c.pid[i]);
    for (int i = 0; i < kKlTemperatures; ++i)
        t.offsets[i] = relaxed_load(c.offsets[i]);
    return t;
}

void kl_store_tuning(_CAMERA* camera, const KlTuning& t) {
    tTUNING& c = camera->tuning;
    for (int i = 0; i < kPidWords; ++i)
        relaxed_store(c.pid[i], t.pid[i]);
    for (int i = 0; i < kKlTemperatures; ++i)
        relaxed_store(c.offsets[i], t.offsets[i]);
    relaxed_store(c.loaded, int32_t{1});
}

int kl_SetCoolingParams(_DEVICE* h, _CAMERA* camera) {
    const std::string file = kl_tuning_file(camera->dwModelCode);
    if (file.empty()) return KV_SUCCESS;
    const std::string ini = resources_folder() + file;
    // A name that is no INI file (a FIFO would hold the open up) counts as absent: the camera's copy stands.
    if (ini_file_readable(ini.c_str())) {
        KlTuning t = kl_load_tuning(camera);
        if (int rc = read_ini(ini, camera, &t)) return rc;
        kl_store_tuning(camera, t);
        write_copy_once(h, camera, t);
        return KV_SUCCESS;
    }
    KlTuning t = kl_default_tuning();
    kl_store_tuning(camera, t);
    const int result = read_copy(h, camera, &t);
    if (result == KV_SUCCESS) kl_store_tuning(camera, t);
    return result;
}
