// The kf bus-speed test inside the driver: the throughput arithmetic and the check of the counter stream.
#pragma once

#include <cstdint>

// The status a bus-speed thread leaves when it measured nothing: no test data while the stream settled, or no
// throughput figure by its end (no transfer taken after the clock started, the camera gone, the stream stalled).
// kvTuneBusSpeed answers it instead of a speed of 0.
constexpr int kBusSpeedNoData = 38;

// Mbit/s of `transfers` transfers of `packets` packets of `packet_bytes` bytes in `elapsed_ms`, truncated;
// 0 when no time has passed. 64-bit arithmetic, so short runs measure too.
uint32_t kf_throughput(uint64_t transfers, uint64_t packets, uint64_t packet_bytes, uint32_t elapsed_ms);

// The test stream's counters, one set per direction: every jump of a packet counter or a data counter counts
// one error; a total of at most 4 after a transfer is forgiven (the first transfer meets the initial
// expectations).
class KfCounterCheck {
  public:
    void transfer(const uint8_t* data, uint32_t packets, uint32_t packet_bytes);
    int32_t errors = 0;

  private:
    struct Direction {
        uint16_t packet = 0;
        uint16_t value = 0;
    };
    Direction up_, down_;
};
