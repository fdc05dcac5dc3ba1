// Loading a model's timing text: a file of that name in the Resources folder, else the text
// embedded in the library.
#pragma once

#include <cstddef>

// On success *text is a NUL-terminated heap copy (free with free()). file may be null (embedded
// only), resource_id 0 means none. A file that exists but cannot be read whole (a directory, a read
// error, more than 16 MiB) gives way to the embedded text, with a log line saying why; without an
// embedded text it answers 22. Answers 0, 21 (neither found), 22 (unreadable file without an
// embedded text, or no memory) or 54 (the embedded resource holds no text).
int load_timing_text(const char* file, int resource_id, char** text);

// The same, with the text's length in *length (the NUL added after it not counted): texts that
// carry stored images may hold NUL bytes of their own.
int load_timing_text_n(const char* file, int resource_id, char** text, size_t* length);

// The same without the log lines that say where the text came from or that there is none: for a reader that looks a
// model's modes up, as every raw-data snapshot load does, not for loading a camera.
int look_up_timing_text(const char* file, int resource_id, char** text, size_t* length);
