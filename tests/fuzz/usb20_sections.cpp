// Fuzz target: the controller-program and FPGA-bitstream sections of a USB 2.0 camera's timing
// text found and decoded into buffers of the sizes the loaders use.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "transport/usb20.h"

namespace {

// The loaders' buffers: the program memory for the controller, whole chunks with room for the
// filler after the end for the bitstream.
size_t capacity_for(const char* marker, const ImageSection& s) {
    if (marker[2] == 'C') return kProgramMemory;
    return (s.decoded_length / kBitstreamChunk + 1) * kBitstreamChunk;
}

void one_section(const char* text, size_t size, const char* marker) {
    ImageSection s{};
    if (find_image_section(text, size, marker, &s) != 0) return;
    const auto* begin = reinterpret_cast<const uint8_t*>(text);
    // The stored bytes lie inside the text, and nothing asks for more than they can give.
    if (s.stored < begin || s.stored_length > size - static_cast<size_t>(s.stored - begin)) abort();
    if (s.decoded_length > s.stored_length) abort();
    std::vector<uint8_t> image(capacity_for(marker, s));
    decode_image_section(s, image.data(), image.size());
}

} // namespace

int fuzz_usb20_sections(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the text's length is caught.
    std::vector<char> text(data, data + size);
    one_section(text.data(), text.size(), "//CYPRESS");
    one_section(text.data(), text.size(), "//FPGA");
    return 0;
}

TQ_FUZZ_EXPORT(fuzz_usb20_sections)
