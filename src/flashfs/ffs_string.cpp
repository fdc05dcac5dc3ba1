// String functions of the flash file system, over the C library where it behaves alike.
#include "flashfs/ffs_string.h"

#include <cstring>

// Passes memory, length, copy, append and search calls straight to the C library, so its
// preconditions hold: terminated strings, no overlap, enough room in the destination. Comparison,
// bounded copy and the letter functions are written out, which fixes their results: an exact byte
// difference, a closing NUL, and ASCII letters whatever the locale.
void* FFS_memset(void* destination, int value, size_t count) {
    return memset(destination, value, count);
}
void* FFS_memcpy(void* destination, const void* source, size_t count) {
    return memcpy(destination, source, count);
}
size_t FFS_strlen(const char* text) {
    return strlen(text);
}
char* FFS_strcpy(char* destination, const char* source) {
    return strcpy(destination, source);
}
char* FFS_strcat(char* destination, const char* source) {
    return strcat(destination, source);
}

int FFS_strcmp(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y)
        ++x, ++y;
    // Bytes count as unsigned, so 0x80 sorts after 0x7F; "a" against "c" gives -2.
    return *x - *y;
}

int FFS_strncmp(const char* a, const char* b, size_t n) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y) {
        if (*x != *y || *x == 0) return *x - *y;
    }
    return 0;
}

// Unlike the library's strncpy it does not pad with zeros: "abcdef" with n = 3 writes "abc" and a
// NUL at index 3.
char* FFS_strncpy(char* destination, const char* source, size_t n) {
    size_t i = 0;
    for (; i < n && source[i]; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
    return destination;
}

char* FFS_ascii_to_tchar(char* destination, const char* source) {
    return strcpy(destination, source);
}
char* FFS_tchar_to_ascii(char* destination, const char* source) {
    return strcpy(destination, source);
}

int FFS_toupper(int c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}
int FFS_isalpha(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? 1 : 0;
}

const char* FFS_strchr(const char* text, int c) {
    return strchr(text, c);
}
const char* FFS_strpbrk(const char* text, const char* accept) {
    return strpbrk(text, accept);
}
