// Small text helpers.
#include "platform/platform.h"

// Copies up to the terminator (not copied), each backslash replaced by '|'.
void RemoveBackSlashesString(const char* source, char* destination) {
    for (; *source; ++source, ++destination)
        *destination = *source == '\\' ? '|' : *source;
}
