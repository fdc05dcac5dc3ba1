// The table of embedded resources, generated at build time from cmake/resources.cmake.
#pragma once

struct ResourceBlob {
    int id;
    const char* base;  // blob base name; the symbols are <base>_start and <base>_end
    const char* start; // first byte
    const char* end;   // one past the trailer "-en ", NUL, LF
};

extern const ResourceBlob kResourceBlobs[];
extern const int kResourceBlobCount;
