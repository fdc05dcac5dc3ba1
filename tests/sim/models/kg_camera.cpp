// The simulated kg CCD camera: link frames decoded into the CCD address space, the held-program count
// and the step writes that land on a held program.
#include "sim/models/kg_camera.h"

#include <algorithm>
#include <deque>
#include <set>

namespace tqsim {

namespace {

// Turns link-board frames back into writes on the CCD address space and keeps counts that tests
// can query. Frames arrive through the on_frame callback; State::frame picks a decoder by length,
// writes the bytes into the space and hands TG bank words to step_word, which gathers steps into
// programs. A finished program joins the held queue and leaves it through frame_sent() or a TG
// reset. Status reads are answered from that same queue unless a test has scripted the value. The
// public methods reach the shared State inside usb_->with(), under the camera's lock.
constexpr uint32_t kRam8 = 0x800000, kRam18 = 0xC00000;
constexpr uint8_t kTGBank = 8;
constexpr unsigned kResetLine = 3;
constexpr size_t kAfeFrameBytes = 10; // five (register, byte) pairs
// The count has to fit the low nibble of the status byte, so 17 held programs report as 15 while
// the queue keeps all 17.
constexpr int kMaxHeld = 15;

} // namespace

struct KgCamera::State {
    CcdAddressSpace space;
    int scripted = -1;
    std::deque<std::set<uint32_t>> held; // step positions of the programs not yet taken up
    std::set<uint32_t> current;          // steps of the program being written
    int programs = 0;
    int overwrites = 0;
    int frames = 0;
    int unknown = 0;

    int nibble() const {
        return scripted >= 0 ? (scripted & 0x0F) : std::min<int>(static_cast<int>(held.size()), kMaxHeld);
    }
    // A scripted value goes out whole: 0x35 reads as 0x35, although nibble() counts 5 programs.
    uint8_t status() const { return static_cast<uint8_t>(scripted >= 0 ? scripted : nibble()); }

    void step_word(uint32_t offset, uint32_t data) {
        // A step spans eight offsets, two per word: offset 26 is word 1 of step 3.
        const uint32_t position = offset / 8, word = (offset % 8) / 2;
        if (position >= static_cast<uint32_t>(kCcdSteps)) return;
        // Only word 0 registers the step and checks for an overwrite, so rewriting all four words
        // of a held step counts once. The break does the same when several held programs share the
        // step.
        if (word == 0) {
            for (const auto& program : held)
                if (program.count(position)) {
                    ++overwrites;
                    break;
                }
            current.insert(position);
        }
        if (word == 3 && (data & kProgramEnd)) {
            held.push_back(current);
            current.clear();
            ++programs;
        }
    }

    void frame(const std::vector<uint8_t>& f) {
        ++frames;
        // Only a successful decode returns. A frame of another length, or one its decoder rejects,
        // falls through to the unknown count.
        if (f.size() == 6) {
            if (auto w = LinkBoard::decode_ram8(f)) {
                const uint8_t byte = static_cast<uint8_t>(w->data);
                const uint32_t address = kRam8 | uint32_t{w->bank} << 16 | w->word;
                // Sampled before the write so that only the rising edge of the reset line clears
                // the programs; writing the control byte again with the line still high does not.
                const bool was_reset = space.line(kResetLine);
                space.write(kCcdSpace, address, &byte, 1);
                if (address == kCcdControl && !was_reset && space.line(kResetLine)) {
                    held.clear(); // a TG reset drops what the camera held
                    current.clear();
                }
                return;
            }
        } else if (f.size() == 8) {
            if (auto w = LinkBoard::decode_ram18(f)) {
                // Low byte first with a zero on top: 0x20001 becomes 01 00 02 00.
                const uint8_t bytes[4] = {static_cast<uint8_t>(w->data), static_cast<uint8_t>(w->data >> 8),
                                          static_cast<uint8_t>(w->data >> 16), 0};
                const uint32_t address = kRam18 | uint32_t{w->bank} << 16 | w->word;
                const bool steps = w->bank == kTGBank && !space.tg_loading;
                space.write(kCcdSpace, address, bytes, 4);
                if (steps) step_word(w->word, w->data);
                return;
            }
        } else if (f.size() == kAfeFrameBytes) {
            uint8_t packet[5];
            for (size_t i = 0; i < 5; ++i)
                packet[i] = f[2 * i + 1];
            space.write(kCcdSpace, kCcdAfeSerial, packet, 5);
            return;
        }
        ++unknown;
    }
};

KgCamera::KgCamera(std::shared_ptr<Usb30Camera> usb) : usb_(std::move(usb)), state_(std::make_shared<State>()) {
    // The callbacks live in the USB camera, which others may own too. A weak pointer lets them do
    // nothing, or report 0, once State is gone.
    std::weak_ptr<State> weak = state_;
    usb_->with([&](Usb30Camera& u) {
        u.link_board().on_frame = [weak](const std::vector<uint8_t>& f) {
            if (auto s = weak.lock()) s->frame(f);
        };
        // The one readable byte: status byte 0, whose low nibble counts the programs held.
        u.link_board().on_read = [weak](const std::vector<uint8_t>&) -> uint8_t {
            auto s = weak.lock();
            return s ? s->status() : 0;
        };
    });
    set_trigger_ready(true);
}

KgCamera::~KgCamera() {
    usb_->with([](Usb30Camera& u) {
        u.link_board().on_frame = nullptr;
        u.link_board().on_read = nullptr;
    });
}

std::shared_ptr<KgCamera> KgCamera::add(const Usb30CameraConfig& config) {
    std::shared_ptr<Usb30Camera> usb;
    const int id = Usb30Camera::add(config, &usb);
    if (!usb) return nullptr;
    auto kg = std::make_shared<KgCamera>(usb);
    kg->device_ = id;
    return kg;
}

void KgCamera::with(const std::function<void(CcdAddressSpace&)>& fn) {
    usb_->with([&](Usb30Camera&) { fn(state_->space); });
}

CcdAddressSpace KgCamera::space() {
    CcdAddressSpace copy;
    with([&](CcdAddressSpace& s) { copy = s; });
    return copy;
}

void KgCamera::set_held(int status) {
    usb_->with([&](Usb30Camera&) { state_->scripted = status; });
}

int KgCamera::held() {
    int n = 0;
    usb_->with([&](Usb30Camera&) { n = state_->nibble(); });
    return n;
}

void KgCamera::frame_sent() {
    usb_->with([&](Usb30Camera&) {
        if (!state_->held.empty()) state_->held.pop_front();
        // Stops when the low nibble is 0, so the decrement never borrows from the upper one: 0x31
        // becomes 0x30 and stays there.
        if (state_->scripted >= 0 && (state_->scripted & 0x0F) > 0) --state_->scripted;
    });
}

int KgCamera::programs() {
    int n = 0;
    usb_->with([&](Usb30Camera&) { n = state_->programs; });
    return n;
}

int KgCamera::overwrites() {
    int n = 0;
    usb_->with([&](Usb30Camera&) { n = state_->overwrites; });
    return n;
}

int KgCamera::frames() {
    int n = 0;
    usb_->with([&](Usb30Camera&) { n = state_->frames; });
    return n;
}

int KgCamera::unknown_frames() {
    int n = 0;
    usb_->with([&](Usb30Camera&) { n = state_->unknown; });
    return n;
}

void KgCamera::set_trigger_ready(bool ready) {
    usb_->with([&](Usb30Camera& u) {
        const uint16_t v = u.fpga().registers().peek(kTriggerRegister);
        u.fpga().registers().poke(kTriggerRegister,
                                  static_cast<uint16_t>(ready ? (v | kTriggerReady) : (v & ~kTriggerReady)));
    });
}

} // namespace tqsim
