// Fuzz target: a reply from the USB 3.0 camera's bulk command endpoint, judged for commands of
// several sizes and ids and copied into a buffer of the asked size as the request path copies it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "transport/usb30.h"

int fuzz_usb30_reply(const uint8_t* data, size_t size) {
    // One read of the endpoint holds at most one packet; an exact-size copy catches reads past it.
    const size_t received = std::min<size_t>(size, kU3PacketSuper);
    std::vector<uint8_t> reply(data, data + received);
    const uint16_t own = received >= kU3ReplyHeader ? static_cast<uint16_t>(data[10] | data[11] << 8) : 0;
    for (const uint32_t wanted : {0u, 1u, 2u, 4u, 8u, 72u, 256u, 1012u, 1014u}) {
        for (const uint16_t id : {own, static_cast<uint16_t>(own + 1)}) {
            const uint8_t* payload = nullptr;
            uint32_t length = 0;
            const U3Reply verdict = u3_check_reply(reply.data(), reply.size(), id, wanted, &payload, &length);
            if (verdict != U3Reply::Ok) continue;
            // What the judge lets through lies inside the reply and holds the asked bytes.
            if (payload != reply.data() + kU3ReplyHeader || length < wanted || kU3ReplyHeader + length > received)
                abort();
            std::vector<uint8_t> out(wanted);
            if (wanted) memcpy(out.data(), payload, wanted);
        }
    }
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_usb30_reply)
