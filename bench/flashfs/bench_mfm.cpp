// The file manager against what it is measured by: its wildcard matcher against fnmatch(3); and, on the
// NOR test flash with a fixed cost per flash call, a mount against reading each block once, the bytes
// programmed per payload byte against 32 bytes of headers per fragment, and the erases of rewriting a
// file against the 1/(1 - live fraction) erases per block of new data of a log-structured store.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_fm_api.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"
#include "flashfs/support/nor_flash.h"
#include "bench_flash.h"

namespace {

using tqbench::BenchFlash;
using tqtest::NorFlash;

// ---- Wildcards -----------------------------------------------------------------------------------------

// "*a*a*...*a*b" against 32 a's: every star can take any run, and the name never matches.
std::string stars_pattern(int stars) {
    std::string p;
    // Three stars give "*a*a*b". Only the last piece asks for a b, so a matcher can place all the
    // earlier pieces in many ways before it has to give up.
    for (int i = 0; i < stars; ++i)
        p += i + 1 < stars ? "*a" : "*b";
    return p;
}

template <int Stars> void match_ours(benchmark::State& state) {
    const std::string pattern = stars_pattern(Stars);
    const std::string name(32, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(file_name_match(name.c_str(), pattern.c_str()));
}

// fnmatch takes the pattern first, the reverse of file_name_match. It returns nonzero each round,
// as nothing in the name can match the final b.
template <int Stars> void match_baseline(benchmark::State& state) {
    const std::string pattern = stars_pattern(Stars);
    const std::string name(32, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(fnmatch(pattern.c_str(), name.c_str(), 0));
}

// The step from three to five to seven stars shows how the cost grows: a matcher that backtracks
// through every star multiplies its work with each one added.
BENCHMARK(match_ours<3>)->Name("flashfs/match_stars_3/ours");
BENCHMARK(match_baseline<3>)->Name("flashfs/match_stars_3/baseline");
BENCHMARK(match_ours<5>)->Name("flashfs/match_stars_5/ours");
BENCHMARK(match_baseline<5>)->Name("flashfs/match_stars_5/baseline");
BENCHMARK(match_ours<7>)->Name("flashfs/match_stars_7/ours");
BENCHMARK(match_baseline<7>)->Name("flashfs/match_stars_7/baseline");

// Owns a zeroed context. MFM_Terminate runs while the six mutexes still exist, then they are
// destroyed, and the memory goes last. Declare it after the BenchFlash, so that it is destroyed
// first and the flash is still bound during the shutdown.
struct Context {
    MFM_CONTEXT* c = new MFM_CONTEXT{};
    ~Context() {
        MFM_Terminate(c);
        for (HANDLE* m :
             {&c->pbt_mutex, &c->dlt_mutex, &c->ost_mutex, &c->flt_mutex, &c->frag_write_mutex, &c->reclaim_mutex})
            OS_Mutex_Destroy(m);
        delete c;
    }
};

// Returns the status of MFM_Init, where 0 means mounted.
uint32_t mount_volume(MFM_CONTEXT* c) {
    IM_OPTS options{};
    options.max_open_streams = 3;
    IM_INIT_OPTS request{"kvf1", &options};
    return MFM_Init(c, &request);
}

// Repeatable bytes that depend on seed and position, so successive rounds write different data.
// Seed 0 starts with 0, 4, 9, 14.
std::string bytes_of(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((seed * 2654435761u + i * 40503u) >> 13);
    return s;
}

// Returns 0 on success, the context's last_error if the open yields stream 0, or else the status
// of the first write that failed, after which no more pieces are written. The stream is closed in
// either case. chunk must not be 0, or the loop would never advance.
uint32_t write_file(MFM_CONTEXT* c, const std::string& path, const std::string& data, uint32_t chunk) {
    const uint32_t s = MFM_Open(c, path.c_str(), 0x52, 0);
    if (!s) return c->last_error;
    uint32_t status = 0;
    for (size_t at = 0; at < data.size() && status == 0; at += chunk) {
        uint32_t n;
        // The last piece is cut to what is left: 2500 bytes in chunks of 1000 go out as 1000, 1000
        // and 500.
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - at));
        status = MFM_Write(c, data.data() + at, &n, len, s);
    }
    MFM_Close(c, s);
    return status;
}

// A 4 x 64 KiB volume filled with files written in 1 KiB pieces, mounted from flash.
void mount_full_ours(benchmark::State& state) {
    BenchFlash bf(0x10000, 4);
    {
        // This context ends with the block, so the timed mounts start from fresh contexts and have
        // only the flash contents to work from.
        Context ctx;
        MFM_Format(ctx.c, "kvf1");
        mount_volume(ctx.c);
        // At most 40 * 4000 = 160000 bytes of payload on a 262144-byte volume; the filling stops
        // early at the first error.
        for (int i = 0; i < 40; ++i)
            if (write_file(ctx.c, "/f" + std::to_string(i), bytes_of(4000, i), 1000) != 0) break;
    }
    uint64_t calls = 0, mounts = 0;
    for (auto _ : state) {
        Context ctx;
        // Read after the context is built and compared before it is destroyed, so the counter
        // covers the mount alone, while the measured time also includes building and destroying
        // the context.
        const uint64_t before = bf.calls();
        if (mount_volume(ctx.c) != 0) state.SkipWithError("mount failed");
        calls += bf.calls() - before;
        ++mounts;
    }
    state.counters["flash_calls"] = static_cast<double>(calls) / static_cast<double>(mounts);
}

void mount_full_baseline(benchmark::State& state) {
    BenchFlash bf(0x10000, 4);
    std::vector<uint8_t> block(0x10000);
    uint64_t calls = 0, rounds = 0;
    for (auto _ : state) {
        const uint64_t before = bf.calls();
        // Four calls of 64 KiB each, so flash_calls comes out as 4 and the fixed call cost adds at
        // least 8 us a round.
        for (uint32_t b = 0; b < 4; ++b)
            BenchFlash::read(reinterpret_cast<struct _DEVICE*>(&bf), bf.base + b * 0x10000, 0x10000, block.data());
        calls += bf.calls() - before;
        ++rounds;
    }
    state.counters["flash_calls"] = static_cast<double>(calls) / static_cast<double>(rounds);
}

BENCHMARK(mount_full_ours)->Name("flashfs/mount_4x64KiB_full/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(mount_full_baseline)->Name("flashfs/mount_4x64KiB_full/baseline")->Unit(benchmark::kMillisecond);

// Files written in pieces of `range(0)` bytes: bytes programmed for each byte of payload.
template <uint32_t Piece> void write_overhead_ours(benchmark::State& state) {
    const uint32_t piece = Piece;
    BenchFlash bf(0x10000, 4);
    Context ctx;
    MFM_Format(ctx.c, "kvf1");
    mount_volume(ctx.c);
    uint64_t payload = 0, programmed = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        // Taking the difference per round leaves out what the format and the first mount
        // programmed.
        const uint64_t before = bf.flash->bytes(NorFlash::Op::Program);
        const std::string data = bytes_of(8 * piece, round);
        // Eight pieces per file, under four names in turn. From the fifth round on each write
        // replaces an older file, so the live data stays at four files, or 128 KiB with 4 KiB
        // pieces.
        write_file(ctx.c, "/f" + std::to_string(round++ % 4), data, piece);
        programmed += bf.flash->bytes(NorFlash::Op::Program) - before;
        payload += data.size();
    }
    state.counters["bytes_per_payload_byte"] = static_cast<double>(programmed) / static_cast<double>(payload);
}

// The ideal: every piece one fragment with 32 bytes of headers (its header and its commit).
template <uint32_t Piece> void write_overhead_baseline(benchmark::State& state) {
    const uint32_t piece = Piece;
    BenchFlash bf(0x10000, 4);
    uint64_t payload = 0, programmed = 0;
    uint32_t at = 0;
    std::vector<uint8_t> header(32, 0x5A);
    for (auto _ : state) {
        const std::string data = bytes_of(8 * piece, at);
        for (uint32_t i = 0; i < 8; ++i) {
            // When the next piece and its headers no longer fit, the whole volume is erased and
            // filling restarts at 0. Pieces of 4096 bytes take 4128 each, so 63 fit. The erases
            // cost time but add nothing to the byte count.
            if (at + piece + 32 > 4 * 0x10000) {
                for (uint32_t b = 0; b < 4; ++b)
                    BenchFlash::erase(reinterpret_cast<struct _DEVICE*>(&bf), bf.base + b * 0x10000, 0x10000);
                at = 0;
            }
            auto* dev = reinterpret_cast<struct _DEVICE*>(&bf);
            BenchFlash::write(dev, bf.base + at, 32, header.data());
            BenchFlash::write(dev, bf.base + at + 32, piece,
                              reinterpret_cast<uint8_t*>(const_cast<char*>(data.data() + i * piece)));
            at += piece + 32;
            programmed += piece + 32;
        }
        payload += data.size();
    }
    // Comes to (piece + 32) / piece: 1.32 for 100 bytes and about 1.008 for 4096.
    state.counters["bytes_per_payload_byte"] = static_cast<double>(programmed) / static_cast<double>(payload);
}

BENCHMARK(write_overhead_ours<100>)->Name("flashfs/write_overhead_100B/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(write_overhead_baseline<100>)->Name("flashfs/write_overhead_100B/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(write_overhead_ours<4096>)->Name("flashfs/write_overhead_4KiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(write_overhead_baseline<4096>)->Name("flashfs/write_overhead_4KiB/baseline")->Unit(benchmark::kMillisecond);

// A 4 KiB file rewritten again and again on a volume that is `range(0)` percent full of other files:
// erases per MiB rewritten.
template <int Percent> void rewrite_ours(benchmark::State& state) {
    const double live = Percent / 100.0;
    BenchFlash bf(0x10000, 4);
    Context ctx;
    MFM_Format(ctx.c, "kvf1");
    mount_volume(ctx.c);
    // Counts three of the four blocks, less 256 bytes each: 3 * 65280 = 195840.
    const uint32_t usable = 3 * (0x10000 - 256);
    const uint32_t other = static_cast<uint32_t>(live * usable);
    // At 25 percent, other is 48960, which makes six files of 8000 bytes and a last one of 960.
    // They are never written again, so they stay live throughout the loop.
    for (uint32_t i = 0; i * 8000 < other; ++i)
        write_file(ctx.c, "/live" + std::to_string(i), bytes_of(std::min<uint32_t>(8000, other - i * 8000), i), 8000);
    // Taken after the fill, so erases made by the format and the filling are not charged to the
    // rewriting.
    const uint64_t erases_before = bf.flash->calls(NorFlash::Op::Erase);
    uint64_t rewritten = 0;
    uint32_t round = 0;
    for (auto _ : state) {
        if (write_file(ctx.c, "/file", bytes_of(4096, round++), 4096) != 0) state.SkipWithError("write failed");
        rewritten += 4096;
    }
    const double erases = static_cast<double>(bf.flash->calls(NorFlash::Op::Erase) - erases_before);
    // 256 rounds of 4 KiB make one MiB, so the result does not depend on how many iterations the
    // benchmark chose.
    state.counters["erases_per_MiB"] = erases / (static_cast<double>(rewritten) / (1 << 20));
    state.counters["live_fraction"] = live;
}

// The ideal: a log whose cleaner erases 1 / (1 - live) blocks for each block of new data.
template <int Percent> void rewrite_baseline(benchmark::State& state) {
    const double live = Percent / 100.0;
    BenchFlash bf(0x10000, 4);
    auto* dev = reinterpret_cast<struct _DEVICE*>(&bf);
    std::vector<uint8_t> data(4096, 0x33);
    double owed = 0;
    uint64_t rewritten = 0, erases = 0;
    uint32_t at = 0;
    for (auto _ : state) {
        // Keeps the writes inside the second block, which holds 16 of them. At 25 and 50 percent
        // the erase below resets the position before that.
        if (at + 4096 > 0x10000) at = 0;
        BenchFlash::write(dev, bf.base + 0x10000 + at, 4096, data.data());
        at += 4096;
        rewritten += 4096;
        // A round writes 1/16 of a block. At 25 percent live it owes 1/16 / 0.75, or about 0.083
        // of an erase, so one falls due about every 12 rounds; at 50 percent it owes 0.125, one
        // every 8 rounds. Over a long run that tends to 21.3 and 32 erases per MiB. live must stay
        // below 1.
        owed += 4096.0 / 0x10000 / (1.0 - live);
        while (owed >= 1.0) {
            BenchFlash::erase(dev, bf.base + 0x10000, 0x10000);
            // Only the whole erase is paid off; the fraction carries over, so the long-run rate
            // stays exact.
            owed -= 1.0;
            ++erases;
            at = 0;
        }
    }
    state.counters["erases_per_MiB"] = static_cast<double>(erases) / (static_cast<double>(rewritten) / (1 << 20));
    state.counters["live_fraction"] = live;
}

// The template argument is the live percentage, and both sides of a pair must use the same one for
// their erases_per_MiB to be comparable.
BENCHMARK(rewrite_ours<25>)->Name("flashfs/rewrite_4KiB_live_25/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rewrite_baseline<25>)->Name("flashfs/rewrite_4KiB_live_25/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(rewrite_ours<50>)->Name("flashfs/rewrite_4KiB_live_50/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rewrite_baseline<50>)->Name("flashfs/rewrite_4KiB_live_50/baseline")->Unit(benchmark::kMillisecond);

} // namespace
