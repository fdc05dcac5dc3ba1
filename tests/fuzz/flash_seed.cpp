// Writes the seeds of the flash fuzz target: volumes formatted and written by the file manager.
// Usage: tq_flash_seed <folder>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/flash_volume.h"

namespace {

// Creates or replaces one file. Empty data skips the write and leaves a file of no bytes; a failed
// open leaves the volume without the file and reports nothing.
void put(MFM_CONTEXT* context, const char* path, const std::string& data) {
    const uint32_t stream = MFM_Open(context, path, MFM_OPEN_WRITE | MFM_OPEN_CREATE | MFM_OPEN_TRUNCATE, 0);
    if (stream == 0) return;
    uint32_t written = 0;
    if (!data.empty()) MFM_Write(context, data.data(), &written, static_cast<uint32_t>(data.size()), stream);
    MFM_Close(context, stream);
}

// Starts from fully erased flash, which has to be bound before the format can reach it. The format
// uses its own scratch context, and fill runs on the mounted one. The image is copied out only
// after the unmount, while the volume object still owns the flash.
template <typename Fill> void seed(const std::string& path, Fill fill) {
    fuzzflash::Volume volume({});
    MFM_CONTEXT scratch{};
    MFM_Format(&scratch, "kvf1");
    if (MFM_CONTEXT* context = volume.mount()) fill(context);
    volume.unmount();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(volume.flash().image().data()),
               static_cast<std::streamsize>(volume.flash().image().size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    seed(dir + "/empty.img", [](MFM_CONTEXT*) {});
    seed(dir + "/files.img", [](MFM_CONTEXT* c) {
        put(c, "/00800080.txt", std::string(700, 'p'));
        put(c, "/bad_pixel_list.txt", "POINTS total : 1\nDark Point at 1, 2\n");
        MFM_Open(c, "/cal", MFM_OPEN_DIRECTORY, 0);
        // 5000 bytes exceed one 4096-byte block, so this file's data cannot sit in a single block.
        put(c, "/cal/00800080.tng", std::string(5000, 't'));
    });
    seed(dir + "/rewritten.img", [](MFM_CONTEXT* c) {
        // Sizes run from 900 to 2400 bytes, 9900 written in all to a 16384-byte volume, of which
        // only the last 2400 remain the file's content.
        for (int i = 0; i < 6; ++i)
            put(c, "/a.txt", std::string(900 + 300 * i, static_cast<char>('a' + i)));
        put(c, "/b.txt", "short");
        MFM_Delete(c, "/b.txt", 0);
        put(c, "/c.txt", std::string(2000, 'c'));
    });
    return 0;
}
