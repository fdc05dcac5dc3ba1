// Random overwrites, extensions and truncations of one file, with and without commits: after every
// step each byte of the file is held by the fragment that wrote it last, and a mount of the same
// headers (with a last edit cut off before its commit) finds the same bytes.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "flashfs/mfm_int_dlt_link.h"
#include "flashfs_fixture.h"

namespace {

using tqtest::FlashFsTest;
using tqtest::Placed;

constexpr uint32_t kId = 1001;
constexpr uint16_t kDataBlocks = 7; // block 7 is the spare
using tqtest::DATA;

enum class Commit { None, SameBlock, Floating };

class LinkProperty : public FlashFsTest {
  protected:
    // A fresh volume holding the file's information fragment.
    void start(uint64_t seed) {
        rng_.seed(seed);
        placed_.clear();
        expected_.clear();
        next_edit_ = 2;
        open_volume(0x10000, 8);
        formatted_table();
        placed_.push_back(place(0, kId, 1, FRAG_FILE_INFO | FRAG_NO_COMMIT, 48, 0));
        FfsLock lock(&ctx->dlt_mutex);
        ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), file(), DLT_NO_RECLAIM, 1), 0u);
        for (uint32_t b = 0; b < 48; ++b)
            expected_.push_back(placed_[0].data_address + b);
    }
    DLT_ENTRY* file() { return entry_of(kId); }

    uint16_t block_with_room(uint16_t avoid = MFM_NO_BLOCK) {
        uint16_t block = static_cast<uint16_t>(rng_() % kDataBlocks);
        while (room(block) < ctx->MFM_Alignment || block == avoid)
            block = static_cast<uint16_t>((block + 1) % kDataBlocks);
        return block;
    }

    // Writes `count` bytes at stream offset `offset` (not past the end) as the allocator does: no
    // fragment crosses the end of an original region or its block's free space. A live write is
    // linked, marked complete and committed as the file manager does; a dead one only reaches flash.
    void write(uint32_t offset, uint32_t count, Commit commit, bool live = true) {
        const uint32_t edit = next_edit_++;
        const uint32_t start = offset;
        const uint32_t total = file()->total_size;
        DLT_LINK* first = nullptr;
        uint16_t first_block = 0;
        uint32_t unwritten = count;
        while (unwritten > 0) {
            uint32_t max = INT_DLT_CalcMaxWriteSize(ctx.get(), unwritten, offset, file());
            while (max > 0) {
                const uint16_t block = block_with_room();
                const uint32_t size = std::min(max, room(block));
                uint8_t type = DATA;
                if (offset == start && commit != Commit::None)
                    type = FRAG_DATA | FRAG_NEEDS_COMMIT | (commit == Commit::Floating ? FRAG_FLOATING : 0);
                const Placed p = live ? place(block, kId, edit, type, size, offset)
                                      : place_only(block, kId, edit, type, size, offset);
                placed_.push_back(p);
                if (offset == start) {
                    first = live ? file()->end_link : nullptr;
                    first_block = block;
                }
                for (uint32_t b = 0; live && b < size; ++b) {
                    if (offset + b < expected_.size())
                        expected_[offset + b] = p.data_address + b;
                    else
                        expected_.push_back(p.data_address + b);
                }
                offset += size;
                max -= size;
                unwritten -= size;
            }
        }
        if (!live) return;
        if (commit != Commit::None) {
            const bool floating = commit == Commit::Floating;
            const uint16_t block = floating ? block_with_room(first_block) : first_block;
            placed_.push_back(place_only(block, kId, edit, FRAG_COMMIT | (floating ? FRAG_FLOATING : 0), 0, ~0u));
            if (floating) {
                auto* c = ffs_new<COMMIT_LINK>();
                c->id = kId;
                c->edit_num = edit;
                c->hdr_blk_num = block;
                c->data_blk_num = first_block;
                c->valid = 1;
                INT_DLT_InsertCommitLink(ctx.get(), c);
            }
            INT_PBT_UpdateCommitSpace(ctx.get(), floating ? first_block : block,
                                      floating ? FRAG_COMMIT | FRAG_FLOATING : FRAG_COMMIT);
            first->link_type = static_cast<uint8_t>(first->link_type | FRAG_NO_COMMIT);
        }
        FfsLock lock(&ctx->dlt_mutex);
        if (start != total) {
            ASSERT_EQ(INT_DLT_BuildLinks(ctx.get(), file(), DLT_NO_RECLAIM, 0), 0u);
        }
        file()->total_size = std::max(total, start + count);
    }

    void truncate(uint32_t new_total) {
        placed_.push_back(place(block_with_room(), kId, next_edit_++, FRAG_TRUNCATE, 0, new_total));
        FfsLock lock(&ctx->dlt_mutex);
        ASSERT_EQ(INT_DLT_Truncate(ctx.get(), file(), 0), 0u);
        expected_.resize(new_total);
    }

    // The visible links tile the stream, and each byte lies where its last write put it.
    void check(const std::string& when) {
        ASSERT_EQ(ctx->damaged, 0) << when;
        DLT_ENTRY* e = file();
        ASSERT_EQ(e->total_size, expected_.size()) << when;
        uint32_t at = 0;
        for (const DLT_LINK* l = e->head_link; l; l = l->next_link_ptr) {
            ASSERT_TRUE(l->link_type & FRAG_NO_COMMIT) << when;
            if (l->size == 0) continue;
            ASSERT_EQ(l->file_offset, at) << when << tqtest::describe(tqtest::view(e->head_link));
            for (uint32_t b = 0; b < l->size; ++b)
                ASSERT_EQ(l->data_address_ptr + b, expected_[at + b]) << when << " byte " << at + b;
            at += l->size;
        }
        ASSERT_EQ(at, expected_.size()) << when;
        ASSERT_EQ(e->end_link, list_tail(e->head_link)) << when;
    }

    // Forgets the tables and builds them again from the placed headers in scan order, as a mount.
    void remount(const std::string& when) {
        INT_DLT_Clear(ctx.get());
        ASSERT_EQ(INT_DLT_Init(ctx.get()), 0u);
        formatted_table();
        std::vector<Placed> order = placed_;
        std::stable_sort(order.begin(), order.end(), [&](const Placed& a, const Placed& b) {
            const uint16_t ba = mfm_block_of(ctx.get(), a.data_address);
            const uint16_t bb = mfm_block_of(ctx.get(), b.data_address);
            return ba != bb ? ba < bb : a.header_number < b.header_number;
        });
        ctx->MFM_IsInitializing = 1;
        for (const Placed& p : order) {
            INT_PBT_AddHeader(ctx.get(), p.header.size, mfm_block_of(ctx.get(), p.data_address), 1, 0);
            ASSERT_EQ(INT_DLT_AddLink(ctx.get(), &p.header, p.data_address, p.header_number), 0u);
        }
        ASSERT_EQ(build_all(), 0u);
        INT_PBT_CalcAllBlocks(ctx.get());
        ctx->MFM_IsInitializing = 0;
        check(when + " after a mount");
    }

    std::mt19937_64 rng_;
    uint32_t next_edit_ = 2;
    std::vector<Placed> placed_;
    std::vector<uint32_t> expected_; // flash address of every byte of the stream
};

// TQ_LINK_SEEDS=first:count replays or widens the run.
TEST_F(LinkProperty, EveryByteComesFromItsLastWriteLiveAndAfterAMount) {
    uint64_t first = 5000, count = 30;
    if (const char* env = getenv("TQ_LINK_SEEDS")) sscanf(env, "%lu:%lu", &first, &count);
    for (uint64_t seed = first; seed < first + count; ++seed) {
        start(seed);
        for (int step = 0; step < 60 && !HasFatalFailure(); ++step) {
            const std::string when = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            const uint32_t total = file()->total_size;
            const uint32_t choice = static_cast<uint32_t>(rng_() % 10);
            if (choice < 8 || total <= 48) {
                const uint32_t offset = 48 + static_cast<uint32_t>(rng_() % (total - 48 + 1));
                write(offset, 1 + static_cast<uint32_t>(rng_() % 1500), static_cast<Commit>(rng_() % 3));
            } else {
                truncate(48 + static_cast<uint32_t>(rng_() % (total - 48)));
            }
            check(when);
        }
        if (!HasFatalFailure()) {
            // Power fails before the last edit's commit: the mount must drop it.
            const uint32_t total = file()->total_size;
            write(48 + static_cast<uint32_t>(rng_() % (total - 48 + 1)), 1 + static_cast<uint32_t>(rng_() % 3000),
                  Commit::SameBlock, false);
            remount("seed " + std::to_string(seed));
        }
        TearDown();
        if (HasFatalFailure()) break;
    }
    flash.reset();
    ctx.reset();
}

} // namespace
