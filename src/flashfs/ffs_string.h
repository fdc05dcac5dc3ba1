// String functions of the flash file system (single-byte characters).
#pragma once

#include <cstddef>
#include <cstdint>

void* FFS_memset(void* destination, int value, size_t count);
void* FFS_memcpy(void* destination, const void* source, size_t count);
size_t FFS_strlen(const char* text);
char* FFS_strcpy(char* destination, const char* source);
char* FFS_strcat(char* destination, const char* source);
// Byte comparison up to the first difference or the end; 0 when equal.
int FFS_strcmp(const char* a, const char* b);
int FFS_strncmp(const char* a, const char* b, size_t n);
// Copies at most n characters and always writes a NUL after them (the destination needs n + 1 bytes).
char* FFS_strncpy(char* destination, const char* source, size_t n);
char* FFS_ascii_to_tchar(char* destination, const char* source);
char* FFS_tchar_to_ascii(char* destination, const char* source);
int FFS_toupper(int c);
int FFS_isalpha(int c);
const char* FFS_strchr(const char* text, int c);
const char* FFS_strpbrk(const char* text, const char* accept);
