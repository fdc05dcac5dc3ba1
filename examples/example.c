/* Example: print the library version. */
#include <stdio.h>

#include <tqcam/kv.h>

int main(void) {
    uint32_t v = 0;
    if (kvGetDLLVersion(&v) != KV_SUCCESS) {
        fprintf(stderr, "kvGetDLLVersion failed\n");
        return 1;
    }
    printf("tqcam %u.%02u.%02u (0x%08X)\n", (unsigned)(v >> 24), (unsigned)((v >> 16) & 0xFF), (unsigned)(v & 0xFF),
           (unsigned)v);
    return 0;
}
