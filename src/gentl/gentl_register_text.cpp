// String registers of every port: how a text is laid into the bytes of a register that a consumer reads.
#include <cstring>

#include "gentl/gentl_ports.h"

namespace gentl {

size_t put_register_text(void* data, size_t room, size_t length, const char* text) {
    if (!data || room == 0 || length == 0) return 0;
    auto* out = static_cast<char*>(data);
    const size_t n = strnlen(text, length);
    if (room < length) {
        // A buffer shorter than the register gets a cut text that still ends in its zero.
        const size_t cut = n < room ? n : room - 1;
        memcpy(out, text, cut);
        memset(out + cut, 0, room - cut);
        return room;
    }
    // The whole register: the text and zeros behind it, or no zero at all where the text fills it, as GenICam
    // string registers are read. A caller with room past the register still gets a zero behind a full text.
    memcpy(out, text, n);
    memset(out + n, 0, length - n);
    if (n == length && room > length) out[length] = '\0';
    return length;
}

size_t register_text_size(size_t length, const char* text) {
    const size_t needed = strnlen(text, length) + 1;
    return needed < length ? needed : length;
}

} // namespace gentl
