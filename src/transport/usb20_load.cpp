// USB 2.0 controller program and FPGA bitstream: the image sections of the timing texts and the two
// loaders.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "transport/usb20.h"
#include "tqcam/kv.h"

namespace {

constexpr size_t kMaxRow = 255;
constexpr uint8_t kEscape = 0xDB;
constexpr uint8_t kEscapedLineFeed = 0xDC;
constexpr uint8_t kEscapedEscape = 0xDE;
constexpr size_t kProgramRequest = 64; // bytes of program per 0xA0 request
constexpr uint32_t kBitstreamTimeoutMs = 1000;

bool row_end(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// One row as the timing-file reader reads it, from `at`: leading CR and LF skipped, ended by CR, LF
// or NUL (consumed), at most kMaxRow characters kept. *at moves past the row; false at the end.
bool next_row(const char* text, size_t length, size_t* at, std::string_view* row, char* ended_by) {
    size_t i = *at;
    while (i < length && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (i >= length) return false;
    const size_t start = i;
    while (i < length && !row_end(text[i]))
        ++i;
    const size_t n = i - start;
    *row = std::string_view(text + start, n < kMaxRow ? n : kMaxRow);
    *ended_by = i < length ? text[i] : '\0';
    *at = i < length ? i + 1 : i;
    return true;
}

bool blank(std::string_view row) {
    for (char c : row)
        if (c != ' ' && c != '\t') return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One to eight hexadecimal digits at row[*i].
bool hex_field(std::string_view row, size_t* i, uint32_t* value) {
    uint32_t v = 0;
    size_t digits = 0;
    while (*i < row.size() && hex_digit(row[*i]) >= 0 && digits < 8) {
        v = v << 4 | static_cast<uint32_t>(hex_digit(row[*i]));
        ++*i;
        ++digits;
    }
    *value = v;
    return digits > 0 && (*i == row.size() || row[*i] == ' ' || row[*i] == '\t');
}

void skip_blanks(std::string_view row, size_t* i) {
    while (*i < row.size() && (row[*i] == ' ' || row[*i] == '\t'))
        ++*i;
}

// "%08X %08X": the decoded and the stored length, nothing else on the row.
bool length_row(std::string_view row, uint32_t* decoded, uint32_t* stored) {
    size_t i = 0;
    skip_blanks(row, &i);
    if (!hex_field(row, &i, decoded)) return false;
    const size_t before = i;
    skip_blanks(row, &i);
    if (i == before || !hex_field(row, &i, stored)) return false;
    skip_blanks(row, &i);
    return i == row.size();
}

uint8_t reverse_bits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The last bulk OUT endpoint of alternate setting 0; 0 when there is none; -1 when the
// configuration cannot be read.
int bitstream_endpoint(tUSB20CTX* ctx) {
    uint8_t endpoints[kMaxAltEndpoints];
    const int n = bulk_endpoints(ctx, kAltBitstream, endpoints);
    int endpoint = n < 0 ? -1 : 0;
    for (int i = 0; i < n; ++i)
        if (!(endpoints[i] & LIBUSB_ENDPOINT_IN)) endpoint = endpoints[i];
    return endpoint;
}

// The pins that put the FPGA into configuration; the variant-1 board routes them differently.
// Their results are not checked: the FPGA's own answer afterwards is what counts.
void prepare_fpga_pins(_DEVICE* h, uint8_t variant) {
    VrWriteSFRReg(h, kSfrIOA, 0x00);
    if (variant) {
        VrWriteSFRReg(h, kSfrOED, 0x50);
        VrWriteCSReg(h, kEP2FIFOCFG, 0x11);
        VrWriteCSReg(h, kIFCONFIG, 0xD0);
        VrWriteSFRReg(h, kSfrIOD, 0x10);
    } else {
        VrWriteCSReg(h, kIFCONFIG, 0xD3);
    }
    Sleep(1);
    VrWriteSFRReg(h, kSfrIOA, 0x08);
    Sleep(1);
    if (variant) VrWriteCSReg(h, kEP2FIFOCFG, 0x10);
    VrWriteCSReg(h, kIFCONFIG, 0xF3);
}

} // namespace

int find_image_section(const char* text, size_t length, const char* marker, ImageSection* section) {
    if (!text || !marker || !section) return -1;
    const std::string_view want(marker);
    for (size_t at = 0; at < length; ++at) {
        if (text[at] != '/') continue;
        size_t end = at;
        while (end < length && !row_end(text[end]))
            ++end;
        const size_t n = end - at;
        if (std::string_view(text + at, n < kMaxRow ? n : kMaxRow) != want) continue;

        size_t pos = end < length ? end + 1 : end;
        std::string_view row;
        char ended_by = '\0';
        bool found = false;
        while (next_row(text, length, &pos, &row, &ended_by)) {
            if (blank(row)) continue;
            found = true;
            break;
        }
        uint32_t decoded = 0, stored = 0;
        if (!found || !length_row(row, &decoded, &stored)) return -1;
        // Escapes only shorten: an image longer than its stored bytes cannot decode, and its
        // length must not size a buffer (the text could ask for 4 GiB).
        if (decoded > stored) return -1;
        // The stored bytes begin after the line ends of the length row.
        if (ended_by != '\r' && ended_by != '\n') return -1;
        while (pos < length && (text[pos] == '\r' || text[pos] == '\n'))
            ++pos;
        if (stored > length - pos) return -1;
        section->decoded_length = decoded;
        section->stored_length = stored;
        section->stored = reinterpret_cast<const uint8_t*>(text + pos);
        return 0;
    }
    return -1;
}

int decode_image_section(const ImageSection& section, uint8_t* out, size_t capacity) {
    if (!out || section.stored_length > capacity) return -1;
    const uint8_t* s = section.stored;
    const size_t n = section.stored_length;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = s[i];
        if (b == kEscape) {
            if (i + 1 == n) return -1; // half an escape: the stored length cuts the image short
            if (s[i + 1] == kEscapedLineFeed) {
                b = '\n';
                ++i;
            } else if (s[i + 1] == kEscapedEscape) {
                ++i;
            }
        }
        out[count++] = b;
    }
    return count == section.decoded_length ? 0 : -1;
}

int u2LoadFW_TXT(_DEVICE* h, const char* text, size_t length) {
    // The whole image is checked before the controller is touched.
    ImageSection section{};
    if (find_image_section(text, length, "//CYPRESS", &section) != 0) return -1;
    auto* image = static_cast<uint8_t*>(calloc(1, kProgramMemory));
    if (!image) return -1;
    if (decode_image_section(section, image, kProgramMemory) != 0) {
        free(image);
        return -1;
    }
    uint8_t hold = 1;
    int result = VrReq(h, kVrRam, kCPUCS, 0, &hold, 1, true) ? -1 : 0;
    // The image buffer is the controller's whole program memory, so the last request's padding
    // (zeros) never runs past it.
    for (size_t offset = 0; result == 0 && offset < section.decoded_length; offset += kProgramRequest)
        if (VrReq(h, kVrRam, static_cast<uint16_t>(offset), 0, image + offset, kProgramRequest, true)) result = -1;
    free(image);
    if (result != 0) return -1; // the controller stays in reset
    uint8_t run = 0;
    VrReq(h, kVrRam, kCPUCS, 0, &run, 1, true); // it disconnects as it starts: the answer may not come
    return 0;
}

int u2LoadBit_TXT(_DEVICE* h, const char* text, size_t length, uint8_t variant) {
    tUSB20CTX* ctx = usb20_context(h);
    if (!ctx || !ctx->handle || ctx->handle == no_usb_handle()) return -1;
    const int endpoint = bitstream_endpoint(ctx);
    if (endpoint < 0) {
        TQ_LOG(4, "LoadBit: Could not get config descriptor!!!\n");
        return -1;
    }
    if (endpoint == 0) {
        TQ_LOG(4, "LoadBit: Could not find endpoint!!!\n");
        return -1;
    }
    if (!SetAltIntfc20(ctx, kAltBitstream)) {
        TQ_LOG(4, "LoadBit: Could not set interface 0!!!\n");
        return -1;
    }
    Sleep(100);

    // From here every way out selects the streaming setting again.
    ImageSection section{};
    if (find_image_section(text, length, "//FPGA", &section) != 0) {
        SetAltIntfc20(ctx, kAltStream);
        return -1;
    }
    const size_t size = (section.decoded_length / kBitstreamChunk + 1) * kBitstreamChunk;
    auto* image = static_cast<uint8_t*>(malloc(size));
    if (!image) {
        TQ_LOG(2, "LoadBit: Can't allocate memory!!!\n");
        SetAltIntfc20(ctx, kAltStream);
        return -3;
    }
    if (decode_image_section(section, image, size) != 0) {
        free(image);
        SetAltIntfc20(ctx, kAltStream);
        return -1;
    }

    prepare_fpga_pins(h, variant);

    // 8 KiB chunks; the one that holds the end is filled up with 0xFF (a whole chunk of them when
    // the image ends on a chunk boundary). The FPGA takes each byte least significant bit first.
    for (size_t offset = 0;; offset += kBitstreamChunk) {
        uint8_t* chunk = image + offset;
        const size_t left = section.decoded_length - offset;
        const bool last = left < kBitstreamChunk;
        if (last) memset(chunk + left, 0xFF, kBitstreamChunk - left);
        for (size_t i = 0; i < kBitstreamChunk; ++i)
            chunk[i] = reverse_bits(chunk[i]);
        int sent = 0;
        const int rc = libusb_bulk_transfer(ctx->handle, static_cast<uint8_t>(endpoint), chunk,
                                            static_cast<int>(kBitstreamChunk), &sent, kBitstreamTimeoutMs);
        if (rc != 0 || sent != static_cast<int>(kBitstreamChunk)) {
            TQ_LOG(4, "LoadBit: USB  writing error!!!\n");
            free(image);
            SetAltIntfc20(ctx, kAltStream);
            return -4;
        }
        if (last) break;
    }
    free(image);
    if (!SetAltIntfc20(ctx, kAltStream)) {
        TQ_LOG(4, "LoadBit: Could not set interface 3!!!\n");
        return -1;
    }
    return 0;
}
