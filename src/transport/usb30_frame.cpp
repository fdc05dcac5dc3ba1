// USB 3.0 framed command protocol: building command frames and judging their replies.
#include <cstring>

#include "platform/byte_order.h"
#include "transport/usb30.h"

std::atomic<uint16_t> req_id{0};

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

} // namespace

size_t u3_build_frame(uint8_t* out, size_t capacity, uint16_t request_id, bool host_to_device, uint8_t request,
                      uint16_t value, uint16_t index, const void* data, uint32_t n) {
    // The payload length field counts the data and the 10 bytes after it.
    if (n > 0xFFFF - 10 || !out) return 0;
    const size_t size = kU3CommandHeader + n;
    if (size > capacity) return 0;
    put32(out, kU3Magic);
    put16(out + 4, 0);
    put16(out + 6, kU3FrameType);
    put16(out + 8, static_cast<uint16_t>(n + 10));
    put16(out + 10, request_id);
    put16(out + 12, host_to_device ? kU3DirOut : kU3DirIn);
    put16(out + 14, request);
    put16(out + 16, value);
    put16(out + 18, index);
    put16(out + 20, static_cast<uint16_t>(n));
    if (host_to_device && data && n)
        memcpy(out + kU3CommandHeader, data, n);
    else
        memset(out + kU3CommandHeader, 0, n);
    return size;
}

U3Reply u3_check_reply(const uint8_t* reply, size_t received, uint16_t request_id, uint32_t wanted,
                       const uint8_t** data, uint32_t* length) {
    if (!reply || received < kU3ReplyHeader) return U3Reply::Bad;
    if (read_le32(reply) != kU3Magic || read_le16(reply + 6) != kU3FrameType) return U3Reply::Bad;
    // A reply to an earlier command that timed out: this command's own reply follows it.
    if (read_le16(reply + 10) != request_id) return U3Reply::OtherId;
    const uint32_t stated = read_le16(reply + 8);
    // Data that runs past what arrived, or fewer bytes than asked, would hand the caller stale bytes.
    if (stated > received - kU3ReplyHeader || stated < wanted) return U3Reply::Bad;
    if (data) *data = reply + kU3ReplyHeader;
    if (length) *length = stated;
    return U3Reply::Ok;
}
