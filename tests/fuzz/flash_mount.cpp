// Fuzz target: a flash image of four blocks mounted by the file manager (with the recovery of an
// interrupted reclaim), listed, every file read, one file written and one deleted, unmounted.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/flash_volume.h"
#include "fuzz/fuzz_target.h"

namespace {

// Collects a directory's entries first, then reads the files and recurses into the subdirectories.
// The root comes in as an empty string at depth 0, so levels 0 to 4 are listed, and nesting that
// never ends in a damaged image still stops.
void visit(MFM_CONTEXT* context, const std::string& dir, int depth) {
    if (depth > 4) return;
    MFM_FILE_INFO info;
    MFM_SEARCH search;
    uint32_t size = 0;
    std::vector<std::pair<std::string, bool>> children;
    // The listing ends, or is cut at 64 entries, before a child is opened, so this search is never
    // resumed after an open or a recursive call.
    for (uint32_t status = MFM_FindFirst(context, (dir + "/*").c_str(), &info, &search, &size);
         status == 0 && children.size() < 64; status = MFM_FindNext(context, &info, &search, &size)) {
        // The name may fill its field without a terminating zero, so the field's size bounds the
        // length.
        std::string name(reinterpret_cast<const char*>(info.name),
                         strnlen(reinterpret_cast<const char*>(info.name), sizeof info.name));
        children.emplace_back(dir + "/" + name, (info.mode & MFM_MODE_DIRECTORY) != 0);
    }
    for (const auto& [path, is_dir] : children) {
        if (is_dir) {
            visit(context, path, depth + 1);
            continue;
        }
        const uint32_t stream = MFM_Open(context, path.c_str(), MFM_OPEN_READ, 0);
        if (stream == 0) continue;
        uint8_t buffer[512];
        uint32_t got = 0;
        // At most 64 reads of 512 bytes, 32768 in all or twice the volume, so a file that never
        // reports its end cannot hang the loop.
        for (int i = 0; i < 64 && MFM_Read(context, buffer, &got, sizeof buffer, stream) == 0 && got > 0; ++i) {
        }
        MFM_Close(context, stream);
    }
}

} // namespace

int fuzz_flash_mount(const uint8_t* data, size_t size) {
    fuzzflash::Volume volume(std::vector<uint8_t>(data, data + size));
    MFM_CONTEXT* context = volume.mount();
    if (!context) return 0;
    visit(context, "", 0);
    const uint32_t stream = MFM_Open(context, "/fuzz.txt", MFM_OPEN_WRITE | MFM_OPEN_CREATE | MFM_OPEN_TRUNCATE, 0);
    if (stream != 0) {
        const std::string text(300, 'z');
        uint32_t written = 0;
        MFM_Write(context, text.data(), &written, static_cast<uint32_t>(text.size()), stream);
        MFM_Close(context, stream);
    }
    // Runs even when the open above failed, so a delete of an absent file is exercised too.
    MFM_Delete(context, "/fuzz.txt", 0);
    volume.unmount();
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_flash_mount)
