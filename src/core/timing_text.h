// Loading a model's timing text: a file of that name in the Resources folder, else the text
// embedded in the library.
#pragma once

#include <cstddef>

// On success *text is a NUL-terminated heap copy (free with free()). file may be null (embedded
// only), resource_id 0 means none. Answers 0, 21 (neither found), 22 (too large, unreadable or no
// memory) or 54 (the embedded resource holds no text).
int load_timing_text(const char* file, int resource_id, char** text);

// The same, with the text's length in *length (the NUL added after it not counted): texts that
// carry stored images may hold NUL bytes of their own. With embedded_when_unreadable a file that
// exists but cannot be read whole, or is over 16 MiB, gives way to the embedded text.
int load_timing_text_n(const char* file, int resource_id, bool embedded_when_unreadable, char** text, size_t* length);
