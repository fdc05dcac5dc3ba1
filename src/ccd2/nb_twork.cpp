// The nb timing work area: named-sequence lookups and the TG step emitters (plain, exposure cut, PIV cut).
#include <cmath>
#include <cstring>

#include "ccd2/nb.h"

namespace {

// Seconds of `ticks` at `hz`; a clock that is not a positive finite number adds no time.
double seconds_of(int32_t ticks, double hz) {
    if (!(hz > 0.0) || !std::isfinite(hz)) return 0.0;
    return ticks / hz;
}

// A non-negative count from a real, saturated to the 24-bit step time.
uint32_t count_of(double x) {
    if (!(x > 0.0)) return 0; // also NaN
    if (x >= kNbCountMask) return kNbCountMask;
    return static_cast<uint32_t>(x);
}

} // namespace

int tnbTWORK::getTS(const char* name) const {
    if (!name) return -1;
    const int n = seqCount < 0 ? 0 : (seqCount > kNbSequences ? kNbSequences : seqCount);
    for (int i = 0; i < n; ++i)
        if (strncmp(seq[i].name, name, sizeof seq[i].name) == 0) return i;
    return -1;
}

double tnbTWORK::getT(const char* name, double clock_hz) const {
    const int i = getTS(name);
    if (i < 0) return 1.0;
    return seconds_of(seq[i].ticks, clock_hz);
}

void nb_ClearSteps(tnbTWORK* w) {
    memset(w->steps, 0, sizeof w->steps);
    w->stepCount = 0;
    w->count = 0;
    w->elapsed = 0.0;
    w->refused = 0;
}

int PT1(tnbTWORK* w, const NbClock& clock, uint32_t repeat, const char* name, uint32_t flags, int next,
        uint32_t value) {
    const int found = w->getTS(name);
    if (repeat == 0 || found < 0) return w->stepCount;
    const int n = w->stepCount;
    if (n < 0 || n >= kNbMaxSteps) {
        // The program has no room left: the composition reports it instead of writing past the arrays.
        w->refused = 1;
        return w->stepCount;
    }
    const tnbSEQ& s = w->seq[found];
    tnbLOG& log = w->log[n];
    log.repeat = static_cast<int32_t>(repeat);
    log.seqTime = seconds_of(s.ticks, clock.hz);
    w->elapsed += log.seqTime * repeat;
    log.endTime = w->elapsed;

    if (flags & kNbClockReset) w->count = 0;
    const uint32_t count = static_cast<uint32_t>(w->count) + repeat;
    w->count = static_cast<int32_t>(count);
    memset(log.name, 0, sizeof log.name);
    strncpy(log.name, s.name, sizeof log.name - 1);
    log.endCount = w->count;

    uint32_t* step = w->steps[n];
    step[0] = count & 0xFFF;
    step[1] = (count >> 12) & 0xFFF;
    step[2] = next >= 0 ? static_cast<uint32_t>(next) : static_cast<uint32_t>(n + 1);
    step[3] = value;

    const uint32_t addr = static_cast<uint32_t>(s.addr);
    if (n > 0 && (w->steps[n - 1][2] & 0xFF) == static_cast<uint32_t>(n)) {
        // The previous step falls through to this one: it carries this step's address and entry flags.
        uint32_t* prev = w->steps[n - 1];
        prev[0] |= (addr & 0xF) << 12;
        prev[1] |= ((addr & 0x1F0) ^ 0x100) << 8;
        prev[2] |= flags;
    }
    if (next > 0 && next <= kNbStepSlots) {
        // A loop back to step `next` takes the address and flag bits of the step that leads into it.
        const uint32_t* into = w->steps[next - 1];
        step[0] |= into[0] & 0x3F000;
        step[1] |= into[1] & 0x3F000;
        step[2] |= into[2] & 0x3FF00;
    }
    if (clock.stepLink && (value & 0xF000) == 0x6000) {
        // kg: the step takes the flag bits 10-17 of the linked step's word 2 in place of its high count.
        const uint32_t linked = value & 0xFF;
        if (linked < static_cast<uint32_t>(kNbStepSlots))
            step[1] = (step[1] & ~0xFFFu) | ((w->steps[linked][2] >> 10) & 0xFF);
    }
    w->stepCount = n + 1;
    return n;
}

int PT(tnbTWORK* w, const NbClock& clock, uint32_t repeat, const char* name, uint32_t flags, int next, uint32_t value) {
    if (repeat == 0 || w->getTS(name) < 0) return w->stepCount;
    if (flags & kNbClockReset) {
        w->count = 0;
        w->splitDone = 0;
    }
    if (w->splitDone == 0 && w->splitOn == 1 && w->splitAt != 0) {
        const int64_t d = static_cast<int64_t>(w->splitAt) - w->count;
        if (d > 0 && repeat >= d) {
            w->splitDone = 1;
            const uint32_t f = flags & ~kNbClockReset;
            const uint32_t cut = flags & ~clock.cutClear; // the part that ends at the shutter position
            if (repeat == d) {
                PT1(w, clock, repeat, name, cut, -1, value);
                return PT1(w, clock, 2, "SHT", f, next, 0);
            }
            PT1(w, clock, static_cast<uint32_t>(d), name, cut, -1, value);
            PT1(w, clock, 2, "SHT", f, -1, 0);
            repeat -= static_cast<uint32_t>(d);
            flags = f;
            value = 0;
        }
    }
    return PT1(w, clock, repeat, name, flags, next, value);
}

int PV(tnbTWORK* w, const NbClock& clock, const NbPivTimes& times, uint32_t repeat, const char* name, uint32_t flags,
       int next, uint32_t value) {
    if (repeat == 0 || w->getTS(name) < 0) return w->stepCount;
    if (flags & kNbClockReset) {
        w->count = 0;
        w->splitDone = 0;
    }
    const double u = w->getT(name, clock.hz);
    const double h = w->getT("H1US", clock.hz);
    struct Event {
        double at;
        const char* marker;
        uint32_t extra;
    };
    const Event t2{times.t2, "H10US", 0x800}, t3{times.t3, "SHT", 0};
    const Event events[3] = {
        {times.t1, "H10US", 0x800}, times.t2 <= times.t3 ? t2 : t3, times.t2 <= times.t3 ? t3 : t2};
    for (const Event& e : events) {
        if (!(w->elapsed <= e.at && w->elapsed + repeat * u > e.at)) continue;
        const uint32_t k = u > 0.0 ? count_of((e.at - w->elapsed) / u) : 0;
        PT1(w, clock, k, name, flags, -1, value);
        repeat -= k < repeat ? k : repeat;
        if (k > 0) {
            flags &= ~kNbClockReset;
            value = 0;
        }
        const uint32_t m = h > 0.0 ? count_of((e.at - w->elapsed) / h) : 0;
        PT1(w, clock, m, "H1US", flags, -1, value);
        if (m > 0) {
            flags &= ~kNbClockReset;
            value = 0;
        }
        PT1(w, clock, 1, e.marker, flags + e.extra, -1, value);
        flags &= ~kNbClockReset;
        value = 0;
    }
    return PT1(w, clock, repeat, name, flags, next, value);
}
