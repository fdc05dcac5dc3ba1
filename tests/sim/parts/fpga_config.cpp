// The simulated FPGA configuration port.
#include "sim/parts/fpga_config.h"

#include "tm_images/stand_in_image.h"

namespace tqsim {

namespace {

// Models the loading of an FPGA as two steps that must come in order: pin_write matches the
// controller's writes against the expected sequence, and data then collects the bitstream.
// Completing the sequence clears the previous design and buffer. Bytes gather until the length in
// the image header is reached, and the image check then decides between configured and refused.
// After that, done_ makes further bytes filler until the pins are pulsed again.
constexpr uint32_t kMaxBitstream = 16u << 20;

// Bit 0 becomes bit 7 and so on: 0x01 gives 0x80, and 0xB0 gives 0x0D.
uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

} // namespace

void FpgaConfig::set_sequence(std::vector<PinWrite> sequence) {
    sequence_ = std::move(sequence);
    seen_.clear();
    armed_ = false;
}

void FpgaConfig::pin_write(const PinWrite& w) {
    if (!sequence_.empty() && w == sequence_.front()) {
        seen_.assign(1, w);
    } else if (!seen_.empty()) {
        seen_.push_back(w);
    }
    const bool was = armed_;
    // The match is exact, so one more write after the full sequence disarms the port again.
    armed_ = !sequence_.empty() && seen_ == sequence_;
    if (armed_ && !was) {
        // The configuration pins pulsed: the FPGA forgets its design and waits for a bitstream.
        configured_ = false;
        done_ = false;
        received_.clear();
    }
}

FpgaConfig::Data FpgaConfig::data(const uint8_t* p, size_t n, std::string* error) {
    if (!armed_) {
        *error = "bitstream data without the configuration pin sequence";
        return Data::Refused;
    }
    if (done_) return configured_ ? Data::Configured : Data::Taken; // filler after the end
    for (size_t i = 0; i < n; ++i)
        received_.push_back(reverse_bits(p[i]));
    if (received_.size() >= standin::kHeaderSize && standin::get32(received_.data()) != standin::kMagic) {
        done_ = true;
        *error = "bitstream that does not start with an image header (bit order?)";
        return Data::Refused;
    }
    if (received_.size() >= standin::kHeaderSize && standin::get32(received_.data() + 8) > kMaxBitstream) {
        done_ = true;
        *error = "bitstream header with a length no FPGA of this kind takes";
        return Data::Refused;
    }
    // The load is incomplete until the header and the payload length stored at its offset 8 have
    // both arrived.
    standin::ImageHeader h{};
    if (received_.size() < standin::kHeaderSize ||
        received_.size() < standin::kHeaderSize + standin::get32(received_.data() + 8))
        return Data::Taken;
    done_ = true;
    if (!standin::check_image(received_.data(), received_.size(), standin::kBitstream, &h)) {
        *error = "bitstream image of the wrong kind or with a bad CRC";
        return Data::Refused;
    }
    // The load has ended but configured_ stays false, so the host sees its data taken and no
    // design running.
    if (refuse_) return Data::Taken;
    configured_ = true;
    ++loads_;
    return Data::Configured;
}

} // namespace tqsim
