/* The form of a GenTL port's XML URL, "local:<file>;<address>;<size>?SchemaVersion=1.1.0", checked strictly:
 * shared by the C consumer, the GenApi reader and its catalogue run. */
#ifndef TQ_TESTS_GENTL_URL_H
#define TQ_TESTS_GENTL_URL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define MAX_XML_SIZE (16u * 1024u * 1024u)

/* One number of the URL up to its end character: upper-case hexadecimal without leading zeros, 16 digits at
 * most. */
static inline int parse_hex(const char** at, char end, uint64_t* value) {
    const char* s = *at;
    size_t digits = 0;
    uint64_t v = 0;
    while (*s != end) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            return 0;
        if (digits == 0 && d == 0 && s[1] != end) return 0;
        if (++digits > 16) return 0;
        v = v << 4 | (uint64_t)d;
        ++s;
    }
    if (digits == 0) return 0;
    *value = v;
    *at = s + 1;
    return 1;
}

/* "local:<file>;<address>;<size>?SchemaVersion=1.1.0", the size from 1 byte to 16 MB. The file name (without
 * ';', '/' or '?') goes into file. */
static inline int parse_url(const char* url, char* file, size_t file_capacity, uint64_t* address, uint64_t* size) {
    const char* s = url;
    if (strncmp(s, "local:", 6) != 0) return 0;
    s += 6;
    size_t file_length = strcspn(s, ";/?");
    if (file_length == 0 || file_length >= file_capacity || s[file_length] != ';') return 0;
    memcpy(file, s, file_length);
    file[file_length] = '\0';
    s += file_length + 1;
    if (!parse_hex(&s, ';', address) || !parse_hex(&s, '?', size)) return 0;
    if (strcmp(s, "SchemaVersion=1.1.0") != 0) return 0;
    return *size > 0 && *size <= MAX_XML_SIZE;
}

#endif
