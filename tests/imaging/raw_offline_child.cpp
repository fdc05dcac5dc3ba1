// A second process without a camera: loads a raw-data snapshot from a file, sets the filter format, processes
// it and writes the bitmap's bytes to a file. Uses the public kv interface only.
// Usage: tq_raw_offline <snapshot file> <bitmap file> <format> <grey> <bits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tqcam/kv.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s snapshot bitmap format grey bits\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> snapshot;
    if (FILE* in = std::fopen(argv[1], "rb")) {
        unsigned char chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            snapshot.insert(snapshot.end(), chunk, chunk + n);
        std::fclose(in);
    }
    if (snapshot.size() < KV_RAW_HEADER_SIZE) return 3;

    const int load = kvSetRawData(snapshot.data());
    KVFILTER filter{};
    int set = kvGetFilterRaw(&filter);
    filter.format = static_cast<uint32_t>(std::atoi(argv[3]));
    filter.bits = std::atoi(argv[5]);
    if (set == 0) set = kvSetupFilterRaw(&filter);
    const int process = kvProcessRawFrame();
    KVGETBITMAP bm{};
    KVGETBITMAPOPT options{1, 0, static_cast<uint32_t>(std::atoi(argv[4])), 1};
    const int bitmap = kvRetrieveBitmapAdvRaw(&bm, &options);
    const int again = kvProcessRawFrame(); // the bitmap ended the loaded state
    std::printf("load=%d filter=%d process=%d bitmap=%d after=%d width=%u height=%u stride=%u bpp=%u\n", load, set,
                process, bitmap, again, bm.dwWidth, bm.dwHeight, bm.dwStride, bm.dwBytesPerPixel);
    if (FILE* out = std::fopen(argv[2], "wb")) {
        if (bm.pData) std::fwrite(bm.pData, 1, size_t{bm.dwStride} * bm.dwHeight * bm.dwBytesPerPixel, out);
        std::fclose(out);
    }
    kvFreeBitmapRaw(&bm.pData);
    return 0;
}
