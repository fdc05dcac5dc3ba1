// Loading a model's timing text: a file of that name in the Resources folder, else the text
// embedded in the library.
#pragma once

// On success *text is a NUL-terminated heap copy (free with free()). file may be null (embedded
// only), resource_id 0 means none. Answers 0, 21 (neither found), 22 (too large, unreadable or no
// memory) or 54 (the embedded resource holds no text).
int load_timing_text(const char* file, int resource_id, char** text);
