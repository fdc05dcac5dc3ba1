// USB 3.0 controller requests on both paths (framed bulk commands and vendor control requests), the
// I2C requests and the user-id record in the camera's I2C EEPROM.
#include <cerrno>
#include <cstring>

#include "transport/usb30.h"

namespace {

constexpr uint16_t kUserIdMagic = 2013;
constexpr uint16_t kUserIdVersion = 1;
constexpr size_t kUserIdRecord = 72;
constexpr size_t kUserIdText = 16; // offset of the NUL-padded text
constexpr size_t kUserIdTextSize = 56;
constexpr uint32_t kI2cWriteMsPerByte = 10; // the EEPROM's write time

bool open_handle(const tUSB30CTX* ctx) {
    return ctx && ctx->handle && ctx->handle != no_usb_handle();
}

// Reads replies until the one of this command arrives: replies to earlier commands that timed out
// are dropped, so one late reply fails only its own command. 0 success, 1 failure.
int read_reply(tUSB30CTX* ctx, uint16_t id, void* data, uint32_t n, bool out) {
    uint8_t reply[kU3PacketSuper];
    const uint32_t packet = u3_max_packet(ctx);
    const uint32_t start = timeGetTime();
    for (;;) {
        const uint32_t spent = timeGetTime() - start;
        if (spent >= kU3TimeoutMs) {
            TQ_LOG(4, "u3VrReq timeout\n");
            return 1;
        }
        int received = 0;
        const int rc = libusb_bulk_transfer(ctx->handle, kU3CommandIn, reply, static_cast<int>(packet), &received,
                                            kU3TimeoutMs - spent);
        if (rc == LIBUSB_ERROR_TIMEOUT) {
            TQ_LOG(4, "u3VrReq timeout\n");
            return 1;
        }
        if (rc != 0) {
            TQ_LOG(4, "u3VrReq couldn't read ack\n");
            return 1;
        }
        const uint8_t* payload = nullptr;
        switch (u3_check_reply(reply, static_cast<size_t>(received), id, out ? 0 : n, &payload)) {
        case U3Reply::Ok:
            if (!out && data && n) memcpy(data, payload, n);
            return 0;
        case U3Reply::OtherId:
            TQ_LOG(2, "u3VrReq: reply to another command dropped\n");
            continue;
        case U3Reply::Bad:
            return 1;
        }
    }
}

} // namespace

tUSB30CTX* usb30_context(const _DEVICE* h) {
    if (!h || h == no_device() || h->interface_kind != kInterfaceUSB30) return nullptr;
    if (!h->transport || h->transport == no_transport()) return nullptr;
    return static_cast<tUSB30CTX*>(h->transport);
}

uint32_t u3_max_packet(const tUSB30CTX* ctx) {
    return ctx->below_super ? kU3PacketHigh : kU3PacketSuper;
}

bool u3_firmware_27(const tUSB30CTX* ctx) {
    const uint8_t minor = ctx->version[0], major = ctx->version[1];
    return major > 2 || (major == 2 && minor > 6);
}

int u3VrReqBulk(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out,
                bool lock) {
    tUSB30CTX* ctx = usb30_context(h);
    if (!open_handle(ctx)) {
        TQ_LOG(5, "VrReq: no opened device!\r\n");
        return 1;
    }
    if (n > u3_max_data(u3_max_packet(ctx))) return 1;
    U3Hold held(h, lock);
    if (!held) return 1;
    uint8_t frame[kU3CommandHeader + u3_max_data(kU3PacketSuper)];
    // Every command that gets this far takes an id of its own, whatever its outcome.
    const uint16_t id = req_id.fetch_add(1, std::memory_order_relaxed);
    const size_t size = u3_build_frame(frame, sizeof frame, id, out, request, value, index, data, n);
    int sent = 0;
    const int rc = libusb_bulk_transfer(ctx->handle, kU3CommandOut, frame, static_cast<int>(size), &sent, kU3TimeoutMs);
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        TQ_LOG(4, "u3VrReq write timeout\n");
        return 1;
    }
    if (rc != 0 || static_cast<size_t>(sent) != size) {
        TQ_LOG(4, "u3VrReq couldn't write command\n");
        return 1;
    }
    return read_reply(ctx, id, data, n, out);
}

int u3VrReqControl(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out,
                   bool lock) {
    if (n != 0 && !data) {
        TQ_LOG(5, "VrReq: length is non-zero with NULL buffer!\r\n");
        return 1;
    }
    tUSB30CTX* ctx = usb30_context(h);
    if (!open_handle(ctx)) {
        TQ_LOG(5, "VrReq: no opened device!\r\n");
        return 1;
    }
    if (n > 0xFFFF) return 1;
    U3Hold held(h, lock);
    if (!held) return 1;
    // The firmware refuses a request without a data stage.
    uint8_t one = 0;
    if (!data && n == 0) {
        data = &one;
        n = 1;
    }
    const int moved = libusb_control_transfer(ctx->handle, out ? kU3TypeOut : kU3TypeIn, request, value, index,
                                              static_cast<uint8_t*>(data), static_cast<uint16_t>(n), kU3TimeoutMs);
    // A reply shorter than asked leaves the caller's buffer partly stale: a failure, not a success.
    return moved < 0 || static_cast<uint32_t>(moved) < n ? 1 : 0;
}

int u3VrReq(_DEVICE* h, uint8_t request, uint16_t value, uint16_t index, void* data, uint32_t n, bool out, bool lock) {
    const tUSB30CTX* ctx = usb30_context(h);
    if (ctx && ctx->bulk) return u3VrReqBulk(h, request, value, index, data, n, out, lock);
    return u3VrReqControl(h, request, value, index, data, n, out, lock);
}

int u3ReadI2C(_DEVICE* h, uint8_t device, uint16_t address, uint16_t width, void* data, int n) {
    const uint16_t value = static_cast<uint16_t>(device << 8 | (width & 0xFF));
    if (n < 0 || u3VrReq(h, kU3I2cRead, value, address, data, static_cast<uint32_t>(n), false, true)) {
        TQ_LOG(5, "ReadI2C: VR_READ_I2C err:%d\n", errno);
        return 1;
    }
    return 0;
}

int u3WriteI2C(_DEVICE* h, uint8_t device, uint16_t address, uint16_t width, const uint8_t* data, int n) {
    const uint16_t value = static_cast<uint16_t>(device << 8 | (width & 0xFF));
    int rc = 0;
    if (n < 0 ||
        u3VrReq(h, kU3I2cWrite, value, address, const_cast<uint8_t*>(data), static_cast<uint32_t>(n), true, true)) {
        TQ_LOG(5, "WriteI2C: VR_WRITE_I2C err:%d\n", errno);
        rc = 1;
    }
    // The EEPROM takes its write time per byte whether or not the request was answered.
    if (n > 0) Sleep(kI2cWriteMsPerByte * static_cast<uint32_t>(n));
    return rc;
}

int GetDeviceUserIdUSB30(_DEVICE* h, char* out, int len) {
    if (!out || len < 1) return 0;
    uint8_t record[kUserIdRecord] = {};
    if (u3ReadI2C(h, kI2cUserEeprom, kUserIdAddress, 2, record, sizeof record) != 0) memset(record, 0, sizeof record);
    memset(out, 0, static_cast<size_t>(len));
    uint16_t magic, version;
    memcpy(&magic, record, 2);
    memcpy(&version, record + 2, 2);
    if (magic != kUserIdMagic || version != kUserIdVersion) return 0;
    // The stored text need not end in a NUL: at most its 56 bytes, and what fits before the caller's NUL.
    const char* text = reinterpret_cast<const char*>(record + kUserIdText);
    size_t copy = strnlen(text, kUserIdTextSize);
    if (copy > static_cast<size_t>(len) - 1) copy = static_cast<size_t>(len) - 1;
    memcpy(out, text, copy);
    return 1;
}
