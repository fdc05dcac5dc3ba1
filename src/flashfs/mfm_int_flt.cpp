// File lookup table: name hash, chunked table sorted by hash, lookup by name under a parent, directory
// iteration in table order.
#include <cstring>

#include "flashfs/mfm_int.h"
#include "flashfs/os_api.h"

namespace {

// CRC-32 table of the polynomial 0x04C11DB7, most significant bit first.
struct CrcTable {
    uint32_t v[256];
    // Each byte starts in the top eight bits and is shifted out, with the polynomial folded in
    // whenever a set bit leaves. For i = 1 the bit leaves on the eighth shift, so v[1] is
    // 0x04C11DB7.
    constexpr CrcTable() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Characters are taken as signed bytes: 0x80 to 0xFF set every higher bit of the word.
uint32_t widen(char c) {
    // The step through int8_t gives the same result whether plain char is signed or not: byte 0xE9
    // becomes 0xFFFFFFE9.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

// Walks the chunk chain from a cursor kept between calls, so scans in order touch each link once.
struct FltCursor {
    FLT_CHUNK* chunk = nullptr;
    // Number of the chunk that the pointer names; the two must move together.
    uint32_t number = 0;
};

// Does not compare k with flt_count, so callers keep k in range. Null comes back when the chain
// ends before the wanted chunk. The pointer leads into the live table, and its content changes
// when entries are shifted.
FLT_ENTRY* entry_at(MFM_CONTEXT* context, FltCursor& cursor, uint32_t k) {
    const uint32_t want = k / FLT_CHUNK_ENTRIES;
    if (!cursor.chunk) {
        cursor.chunk = &context->flt_first_chunk;
        cursor.number = 0;
    }
    while (cursor.number < want) {
        if (!cursor.chunk->next) return nullptr;
        cursor.chunk = cursor.chunk->next;
        ++cursor.number;
    }
    while (cursor.number > want) {
        cursor.chunk = cursor.chunk->prev;
        --cursor.number;
    }
    return &cursor.chunk->entries[k % FLT_CHUNK_ENTRIES];
}

// The second argument is used as an entry position: the walk takes one step per full chunk below
// it and stops early where the chain ends.
FLT_CHUNK* last_chunk(MFM_CONTEXT* context, uint32_t count) {
    FLT_CHUNK* c = &context->flt_first_chunk;
    for (uint32_t n = count / FLT_CHUNK_ENTRIES; n > 0 && c->next; --n)
        c = c->next;
    return c;
}

// Makes room for entry `count` (a new chunk when it opens one).
uint32_t grow(MFM_CONTEXT* context) {
    const uint32_t count = context->flt_count;
    if (count >= FLT_MAX_ENTRIES) return FFS_StatusTableFull;
    // Position 0 needs no chunk, as the first is embedded in the context. With 8 entries a chunk,
    // count 8 opens the second one and count 9 needs nothing.
    if (count != 0 && count % FLT_CHUNK_ENTRIES == 0) {
        FLT_CHUNK* last = last_chunk(context, count - 1);
        // A chunk may already be there, since INT_FLT_DeleteEntryByID lowers the count without
        // freeing chunks.
        if (!last->next) {
            auto* chunk = ffs_new<FLT_CHUNK>();
            if (!chunk) return FFS_StatusNoMemory;
            chunk->prev = last;
            last->next = chunk;
        }
    }
    return 0;
}

// Binary search for a hash; the position of one entry carrying it.
bool find_single(MFM_CONTEXT* context, FltCursor& cursor, uint32_t hash, uint32_t* position) {
    // Needs the table sorted by hash. Among equal hashes it may hit any one, so INT_FLT_GetEntryID
    // widens the result to the whole run.
    const uint32_t count = context->flt_count;
    // Without this, count - 1 would wrap around.
    if (count == 0) return false;
    uint32_t low = 0, high = count - 1;
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        const uint32_t h = entry_at(context, cursor, mid)->hash;
        if (h < hash) {
            low = mid + 1;
        } else if (h == hash) {
            *position = mid;
            return true;
        } else {
            // The test for 0 keeps the unsigned value from wrapping.
            high = mid == 0 ? 0 : mid - 1;
        }
    }
    // The last candidate has not been compared yet. The range can also be empty: with low 2 and
    // high 3, a greater hash at 2 sets high to 1, and there is no match.
    if (low == high && entry_at(context, cursor, low)->hash == hash) {
        *position = low;
        return true;
    }
    return false;
}

// The entries whose parent is the iteration's, from `position` on.
uint32_t scan_from(MFM_CONTEXT* context, uint16_t* dlt_index, FLT_ITERATION* it) {
    // The cursor lives for one call, so each call walks the chain from the first chunk. On success
    // the position stays on the match, and the callers derive the next start from it.
    FltCursor cursor;
    while (it->position < context->flt_count) {
        const FLT_ENTRY* e = entry_at(context, cursor, it->position);
        if (e->parent_id == it->parent_id) {
            if (dlt_index) *dlt_index = e->dlt_index;
            return 0;
        }
        ++it->position;
    }
    return FFS_StatusNotFound;
}

} // namespace

// Entries and lookups must both hash through this function, since a lookup begins by comparing
// hashes.
uint32_t compute_hash(const char* name, uint16_t length) {
    if (length == 0) return 0;
    if (length < 4) {
        // Short names are mixed without the CRC. For "ab" the value goes from 0x61000000 to
        // 0x61000062 and then to 0x61620062.
        uint32_t h = widen(name[0]) << 24;
        for (uint16_t i = 1; i < length; ++i) {
            const uint32_t c = widen(name[i]);
            h += c;
            h |= c << 16;
        }
        return h;
    }
    // The first four characters, inverted, are the starting value. Because of the sign extension,
    // a byte from 0x80 up overrides the characters before it in this word.
    uint32_t h = ~(widen(name[0]) << 24 | widen(name[1]) << 16 | widen(name[2]) << 8 | widen(name[3]));
    for (uint16_t i = 4; i < length; ++i)
        h = ((h << 8) | widen(name[i])) ^ kCrc.v[h >> 24];
    // Undoes the first inversion when the loop did not run, so "abcd" hashes to 0x61626364.
    return ~h;
}

// Random access with a fresh cursor, and null past the last entry.
FLT_ENTRY* flt_entry_at(MFM_CONTEXT* context, uint32_t k) {
    if (k >= context->flt_count) return nullptr;
    FltCursor cursor;
    return entry_at(context, cursor, k);
}

void flt_name_of(const MFM_FILE_INFO& info, char out[MFM_NAME_BYTES]) {
    memcpy(out, info.name, MFM_NAME_BYTES);
    // A name that fills the whole field would otherwise have no terminator.
    out[MFM_NAME_BYTES - 1] = '\0';
}

// Takes flt_mutex before dlt_mutex. INT_FLT_AppendEntry and INT_FLT_Sort take flt_mutex again
// while it is held, so it has to allow nested locking by the same thread.
uint32_t INT_FLT_Init(MFM_CONTEXT* context) {
    FfsLock flt(&context->flt_mutex);
    FfsLock dlt(&context->dlt_mutex);
    // Starting from an empty table keeps a rebuild from doubling the entries.
    INT_FLT_Clear(context);
    for (uint16_t index = 0;; ++index) {
        DLT_ENTRY* e;
        if (INT_DLT_FindDLTId(context, index, &e) != 0) break;
        // dlt_first is tested before head_link is followed. Ids below MFM_ROOT_ID and files whose
        // head is a deletion get no entry.
        if (e->id < MFM_ROOT_ID || !dlt_first(e) || frag_kind(e->head_link->link_type) == FRAG_DELETE) continue;
        MFM_FILE_INFO info;
        uint32_t status = INT_ReadInfo(context, &info, e, 0, sizeof info);
        if (status != 0) return status;
        char name[MFM_NAME_BYTES];
        flt_name_of(info, name);
        status = INT_FLT_AppendEntry(context, name, index, info.parent_id);
        if (status != 0) return status;
        // Stops before the increment, as a 16-bit index could otherwise wrap to 0 and start over.
        if (index == DLT_MAX_INDEX) break;
    }
    // Entries were appended in link table order, and the binary search needs them in hash order.
    INT_FLT_Sort(context);
    return 0;
}

// Takes no lock itself. The embedded first chunk is zeroed rather than freed, which also drops its
// link to the freed ones.
void INT_FLT_Clear(MFM_CONTEXT* context) {
    FLT_CHUNK* c = context->flt_first_chunk.next;
    while (c) {
        FLT_CHUNK* next = c->next;
        ffs_free(c);
        c = next;
    }
    memset(&context->flt_first_chunk, 0, sizeof context->flt_first_chunk);
    context->flt_count = 0;
}

void INT_FLT_Sort(MFM_CONTEXT* context) {
    FfsLock flt(&context->flt_mutex);
    const uint32_t n = context->flt_count;
    // Two cursors, one for each end of a move, so that copying between neighbouring chunks does
    // not send a single cursor back and forth.
    FltCursor a, b;
    // Shell sort, gaps 5, 2, 1; each chain is sorted by binary insertion, equal hashes after.
    for (uint32_t gap = 5; gap > 0; gap = gap >= 3 ? gap / 2 : gap - 1) {
        for (uint32_t start = 0; start < gap; ++start) {
            for (uint32_t i = start + gap; i < n; i += gap) {
                // A copy, because the shift below overwrites this slot.
                const FLT_ENTRY item = *entry_at(context, a, i);
                // Chain positions start, start + gap, ..., i - gap are sorted.
                const uint32_t last = (i - start) / gap; // chain index of item
                // Not smaller than its predecessor in the chain, so it is already in place.
                if (entry_at(context, b, i - gap)->hash <= item.hash) continue;
                // For hashes 10, 20, 20 and item 15 at gap 1, the range shrinks from 0..3 to 0..1
                // to 1..1. Both 20s then move up and the item lands at index 1.
                uint32_t lo = 0, hi = last; // first chain index whose hash is greater
                while (lo < hi) {
                    const uint32_t mid = (lo + hi) / 2;
                    if (entry_at(context, b, start + mid * gap)->hash > item.hash)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                // Runs downwards so that each entry is copied before it is overwritten.
                for (uint32_t k = last; k > lo; --k)
                    *entry_at(context, a, start + k * gap) = *entry_at(context, b, start + (k - 1) * gap);
                *entry_at(context, a, start + lo * gap) = item;
            }
        }
    }
}

// Adds at the end without regard to order, so INT_FLT_Sort must run before the next lookup by
// name.
uint32_t INT_FLT_AppendEntry(MFM_CONTEXT* context, const char* name, uint16_t dlt_index, uint32_t parent_id) {
    FfsLock flt(&context->flt_mutex);
    const uint32_t status = grow(context);
    if (status != 0) return status;
    FltCursor cursor;
    FLT_ENTRY* e = entry_at(context, cursor, context->flt_count);
    e->hash = compute_hash(name, static_cast<uint16_t>(strnlen(name, MFM_NAME_BYTES - 1)));
    e->parent_id = parent_id;
    e->dlt_index = dlt_index;
    context->flt_count++;
    return 0;
}

// Keeps a sorted table sorted, so no sort is needed afterwards. Takes no lock itself.
uint32_t INT_FLT_InsertEntry(MFM_CONTEXT* context, const char* name, uint16_t dlt_index, uint32_t parent_id) {
    const uint32_t status = grow(context);
    if (status != 0) return status;
    FLT_ENTRY item{compute_hash(name, static_cast<uint16_t>(strnlen(name, MFM_NAME_BYTES - 1))), parent_id, dlt_index};
    FltCursor a, b;
    uint32_t pos = context->flt_count;
    // Moves greater hashes up one place from the end. Inserting 20 into 10, 20, 30 moves 30 to
    // position 3 and puts the new entry at 2, after its equal.
    while (pos > 0) {
        const FLT_ENTRY* below = entry_at(context, b, pos - 1);
        if (below->hash <= item.hash) break;
        *entry_at(context, a, pos) = *below;
        --pos;
    }
    *entry_at(context, a, pos) = item;
    context->flt_count++;
    return 0;
}

// The table holds hashes and no names, so each candidate with the right parent has its stored name
// read and compared.
uint32_t INT_FLT_GetEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, uint16_t* is_directory, const char* name,
                            uint32_t parent_id) {
    const size_t length = strnlen(name, MFM_NAME_BYTES);
    // No terminator within the field size, so no stored name can be equal to it.
    if (length >= MFM_NAME_BYTES) return FFS_StatusNotFound;
    const uint32_t hash = compute_hash(name, static_cast<uint16_t>(length));
    FltCursor cursor;
    uint32_t found;
    if (!find_single(context, cursor, hash, &found)) return FFS_StatusNotFound;
    uint32_t first = found, last = found;
    // Names that share a hash lie side by side in the sorted table; the run is widened both ways
    // from the hit.
    while (first > 0 && entry_at(context, cursor, first - 1)->hash == hash)
        --first;
    while (last + 1 < context->flt_count && entry_at(context, cursor, last + 1)->hash == hash)
        ++last;
    for (uint32_t k = first; k <= last; ++k) {
        const FLT_ENTRY e = *entry_at(context, cursor, k);
        if (e.parent_id != parent_id) continue;
        MFM_FILE_INFO info;
        {
            // Held for the link lookup and the read; the comparison below works on the local copy.
            FfsLock dlt(&context->dlt_mutex);
            DLT_ENTRY* entry;
            if (INT_DLT_FindDLTId(context, e.dlt_index, &entry) != 0) continue;
            const uint32_t status = INT_ReadInfo(context, &info, entry, 0, sizeof info);
            // A failed read ends the search with its own status, so it is not mistaken for a
            // missing name.
            if (status != 0) return status;
        }
        char stored[MFM_NAME_BYTES];
        flt_name_of(info, stored);
        // Over the NUL, so that a prefix does not match a longer name.
        if (memcmp(stored, name, length + 1) == 0) {
            if (dlt_index) *dlt_index = e.dlt_index;
            if (is_directory) *is_directory = (info.mode & 0x200) ? 1 : 0;
            return 0;
        }
    }
    return FFS_StatusNotFound;
}

// Closes the gap by moving later entries down, which preserves the hash order. Removes the first
// entry with this index and keeps the emptied chunks linked.
uint32_t INT_FLT_DeleteEntryByID(MFM_CONTEXT* context, uint16_t dlt_index) {
    FltCursor a, b;
    const uint32_t count = context->flt_count;
    for (uint32_t k = 0; k < count; ++k) {
        if (entry_at(context, a, k)->dlt_index != dlt_index) continue;
        for (uint32_t j = k; j + 1 < count; ++j)
            *entry_at(context, a, j) = *entry_at(context, b, j + 1);
        context->flt_count--;
        return 0;
    }
    return FFS_StatusNotFound;
}

// The caller sets parent_id beforehand. Positions are plain table indexes, so they hold as long as
// no entry moves.
uint32_t INT_FLT_GetFirstEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, FLT_ITERATION* iteration) {
    iteration->position = 0;
    iteration->next_position = 1;
    const uint32_t status = scan_from(context, dlt_index, iteration);
    if (status == 0) {
        iteration->next_position = static_cast<uint16_t>(iteration->position + 1);
        return 0;
    }
    // A failed scan has run the position to the end, so the iteration is put back to its start.
    iteration->position = 0;
    iteration->next_position = 1;
    return status;
}

// At the end next_position stays as it was, so calling again on an unchanged table reports not
// found again.
uint32_t INT_FLT_GetNextEntryID(MFM_CONTEXT* context, uint16_t* dlt_index, FLT_ITERATION* iteration) {
    iteration->position = iteration->next_position;
    const uint32_t status = scan_from(context, dlt_index, iteration);
    if (status == 0) iteration->next_position = static_cast<uint16_t>(iteration->position + 1);
    return status;
}
