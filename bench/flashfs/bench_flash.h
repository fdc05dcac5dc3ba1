// The NOR test flash bound as the volume "kvf1" for benchmarks, each flash call costing a fixed time.
#pragma once

#include <chrono>
#include <memory>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/support/nor_flash.h"

namespace tqbench {

using tqtest::NorFlash;

// Each flash call costs a fixed time, as a request over the camera's link does.
constexpr auto kCallCost = std::chrono::microseconds(2);

// Spins instead of sleeping, because a sleep this short would overshoot by the scheduler's wake-up
// delay and would not show up in CPU time. The cost is added to whatever the flash call itself
// takes.
inline void spend_call_cost() {
    const auto until = std::chrono::steady_clock::now() + kCallCost;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The object's own address is passed to kvfsSetConfig as the device, and the static callbacks cast
// it back, so it must stay in place while the volume is in use.
struct BenchFlash {
    std::unique_ptr<NorFlash> flash;
    uint32_t block_size;
    uint32_t base;

    // The volume starts one block above address 0, and the callbacks subtract base again: with 64
    // KiB blocks, address 0x12000 is offset 0x2000 in the flash.
    BenchFlash(uint32_t block, uint32_t blocks) : block_size(block), base(block) {
        flash = std::make_unique<NorFlash>(blocks * block, block);
        flash->set_logging(false);
        kvfsSetFunctions(read, write, erase, block);
        FLASH_DriverInit(OEM_SubArrayInfo, OEM_SubArrayCount);
        kvfsSetConfig(reinterpret_cast<struct _DEVICE*>(this), 0, 0, block, 0, base, blocks * block, 0, 0, 0);
    }
    ~BenchFlash() {
        FLASH_DriverShutdown();
        kvfsNULLFunctions();
    }
    // Returns 0 on success and 2 on failure; write and erase report failure as 3.
    static int read(struct _DEVICE* d, uint32_t a, uint32_t n, uint8_t* b) {
        auto* self = reinterpret_cast<BenchFlash*>(d);
        spend_call_cost();
        return self->flash->read(a - self->base, n, b) ? 0 : 2;
    }
    static int write(struct _DEVICE* d, uint32_t a, uint32_t n, uint8_t* b) {
        auto* self = reinterpret_cast<BenchFlash*>(d);
        spend_call_cost();
        return self->flash->program(a - self->base, n, b) ? 0 : 3;
    }
    static int erase(struct _DEVICE* d, uint32_t a, uint32_t n) {
        auto* self = reinterpret_cast<BenchFlash*>(d);
        spend_call_cost();
        return self->flash->erase(a - self->base, n) ? 0 : 3;
    }
    // A running total since construction; callers measure a step by subtracting an earlier value.
    uint64_t calls() const {
        return flash->calls(NorFlash::Op::Read) + flash->calls(NorFlash::Op::Program) +
               flash->calls(NorFlash::Op::Erase);
    }
};

} // namespace tqbench
