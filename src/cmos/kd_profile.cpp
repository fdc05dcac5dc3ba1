// kd binary calibration profile: the record-list reader and the sector writer.
#include "cmos/kd_profile.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cmos/kd.h"
#include "core/context.h"
#include "core/device.h"
#include "platform/byte_order.h"
#include "sal/kd_sal_context.h"
#include "tqcam/kv.h"
#include "transport/usb30.h"

namespace {

// Loads calibration records from a list in one flash sector into the camera's context, and
// rebuilds that list from the context to store it. Each record is a 4-byte header, little-endian
// length then type, followed by its payload. The reader steps from record to record until it meets
// an erased header. The writer lays out the whole list in memory, prints the same values as text,
// and places the list in a copy of the stored sector. That sector also holds the device
// information page, so it is written only after the page matches this camera, and is read back
// afterwards.
constexpr int kProgramTries = 3;
constexpr uint32_t kInfoPagePages = (kInfoPageSize + kFlashPage - 1) / kFlashPage;

bool flash_read(_DEVICE* h, uint32_t address, void* out, uint32_t n) {
    return ReadSPI(h, static_cast<int>(address), static_cast<uint8_t*>(out), static_cast<int>(n), kSpiFlash,
                   kFormatNone) == 0;
}

// Reads a calibration table record: the entries the record holds, up to the table's size; the rest stays zero.
int read_table(_DEVICE* h, CameraLocal* local, const KdCalibFreq& f, int which, uint32_t payload, uint32_t length) {
    // The table is rebuilt from the frequency range loaded so far, so the type 1 record has to
    // come before the table records; kd_CreateProfile puts it first.
    KdCalibTable* t = kd_calib_rebuild(local, which, f.freq_min, f.freq_max, f.freq_step);
    if (!t) return KV_SUCCESS;
    // Entries are 16-bit words: 100 rows of 3 words take 600 bytes, and a 480-byte payload fills
    // the first 80 rows.
    uint32_t bytes = t->count * t->words * 2;
    if (bytes > length) bytes = length;
    if (bytes && !flash_read(h, payload, t->entries, bytes)) return KV_ERR_READ;
    return KV_SUCCESS;
}

// The line for a two-point or knee record whose black levels lie above what the sensor gives (damaged flash),
// naming it and them; empty when all are within. The values stay in the context as stored, since the profile
// writer puts them back; the black-level computation holds them.
std::string damaged_levels(uint16_t type, uint32_t pos,
                           std::initializer_list<std::pair<const char*, uint32_t>> levels) {
    std::string values;
    for (const auto& [name, value] : levels)
        if (value > kKdBlackLevelMax) values += " " + std::string(name) + "=" + std::to_string(value);
    if (values.empty()) return values;
    return "kd profile: record type " + std::to_string(type) + " at " + std::to_string(pos) + " holds" + values +
           ", above the sensor's 10-bit black levels: held at " + std::to_string(kKdBlackLevelMax) + "\n";
}

// Says the profile's damaged records, once for as long as the list stays as it is.
void say_damage(CameraLocal* local, const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line;
    // Setting the low bit keeps the hash of real damage from being 0, which stands for no damage.
    // An undamaged profile stores 0, so the same damage is logged again if it comes back later.
    const uint64_t said = all.empty() ? 0 : std::hash<std::string>{}(all) | 1;
    if (local && local->kd_damage_said == said) return;
    if (local) local->kd_damage_said = said;
    for (const std::string& line : lines)
        TQ_LOG(4, "%s", line.c_str());
}

// Appends one record to the list buffer.
void put_record(std::vector<uint8_t>& list, uint16_t type, const void* payload, size_t n) {
    // The length counts the header too, because the reader adds it to its position to reach the
    // next record. A 32-byte payload gives 36, stored as the bytes 0x24 0x00.
    const size_t length = n + 4;
    list.push_back(static_cast<uint8_t>(length));
    list.push_back(static_cast<uint8_t>(length >> 8));
    list.push_back(static_cast<uint8_t>(type));
    list.push_back(static_cast<uint8_t>(type >> 8));
    const uint8_t* p = static_cast<const uint8_t*>(payload);
    list.insert(list.end(), p, p + n);
}

void append(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(char* text, const char* format, ...) {
    // With a null text the profile can be stored without a listing. Otherwise the text must
    // already end in a NUL, since strlen finds where to go on.
    if (!text) return;
    va_list args;
    va_start(args, format);
    vsprintf(text + strlen(text), format, args);
    va_end(args);
}

void append_table(char* text, const KdCalibTable* t) {
    for (uint32_t i = 0; i < t->count; ++i) {
        const uint16_t* e = t->entries + i * t->words;
        if (t->words == 3)
            append(text, "%d %d %d\n", e[0], e[1], e[2]);
        else
            append(text, "%d %d %d %d\n", e[0], e[1], e[2], e[3]);
    }
}

// Programs the sector's pages in [first, last) that hold anything but erased bytes.
bool program_pages(_DEVICE* h, const uint8_t* sector, uint32_t first, uint32_t last) {
    for (uint32_t page = first; page < last; ++page) {
        const uint8_t* p = sector + page * kFlashPage;
        bool erased = true;
        for (uint32_t i = 0; i < kFlashPage && erased; ++i)
            erased = p[i] == 0xFF;
        // After an erase these bytes already read 0xFF, so there is nothing to program. Without an
        // erase, write_sector passes only pages that differ and only clear bits, and such a page
        // cannot be all 0xFF.
        if (erased) continue;
        if (WriteSPI(h, static_cast<int>(kKdSectorAddress + page * kFlashPage), p, kFlashPage, kSpiFlash,
                     kFormatNone) != 0)
            return false;
    }
    return true;
}

// Writes the new sector over the stored one: only the changed pages when the change only clears bits,
// else an erase followed by the information page (checked and retried) and the rest.
int write_sector(_DEVICE* h, const uint8_t* stored, const uint8_t* sector) {
    bool changed = false, clears_only = true;
    for (uint32_t i = 0; i < kFlashSector; ++i) {
        if (stored[i] != sector[i]) changed = true;
        // Programming flash turns 1 bits into 0 but not back. Going from 0xF0 to 0x30 needs no
        // erase, as the AND gives 0x30, the new value; going from 0x30 to 0xF0 does, as the AND
        // gives 0x30 again.
        if ((stored[i] & sector[i]) != sector[i]) clears_only = false;
    }
    if (!changed) return KV_SUCCESS;
    if (clears_only) {
        for (uint32_t page = 0; page < kFlashSector / kFlashPage; ++page) {
            const uint32_t at = page * kFlashPage;
            if (memcmp(stored + at, sector + at, kFlashPage) == 0) continue;
            if (!program_pages(h, sector, page, page + 1)) return KV_ERR_WRITE;
        }
    } else {
        // The call takes a sector number, hence the division. Once the erase is done, the identity
        // page and the records exist only in memory until they are programmed back.
        if (SectorEraseSPI(h, static_cast<int>(kKdSectorAddress / kFlashSector)) != 0) return KV_ERR_WRITE;
        // The information page is the camera's identity: it goes back first, and is checked.
        std::vector<uint8_t> check(kInfoPagePages * kFlashPage);
        bool page_ok = false;
        // A retry programs the same bytes with no second erase, so it can clear bits that were
        // missed but cannot set a bit again. If all three tries fail, the pages after the
        // information page are not written.
        for (int attempt = 0; attempt < kProgramTries && !page_ok; ++attempt) {
            if (!program_pages(h, sector, 0, kInfoPagePages)) continue;
            page_ok = flash_read(h, kKdSectorAddress, check.data(), static_cast<uint32_t>(check.size())) &&
                      memcmp(check.data(), sector, check.size()) == 0;
        }
        if (!page_ok) {
            TQ_LOG(3, "kd profile: the device information page could not be written back\n");
            return KV_ERR_WRITE;
        }
        if (!program_pages(h, sector, kInfoPagePages, kFlashSector / kFlashPage)) return KV_ERR_WRITE;
    }
    // Both paths end in this check of the whole sector, which also covers the pages skipped as
    // unchanged or erased.
    std::vector<uint8_t> back(kFlashSector);
    if (!flash_read(h, kKdSectorAddress, back.data(), kFlashSector) || memcmp(back.data(), sector, kFlashSector) != 0) {
        TQ_LOG(3, "kd profile: the flash sector does not read back as written\n");
        return KV_ERR_WRITE;
    }
    return KV_SUCCESS;
}

} // namespace

int kd_ParseProfileNFFS(_DEVICE* h, char*) {
    ContextGuard camera(h, 0);
    if (!camera) return KV_ERR_NO_CONTEXT;
    CameraLocal* local = camera_local(h);
    KdSalContext& kd = kd_sal(camera.get());
    // Only this field is reset before the walk; other values stay until a record replaces them.
    // Without a type 1 record the range ends at 0, and kd_CreateProfile then leaves it out.
    kd.kdCalibFreq.freq_max = 0;
    int result = KV_SUCCESS;
    std::vector<std::string> damage;
    auto note = [&](std::string line) {
        if (!line.empty()) damage.push_back(std::move(line));
    };
    uint32_t pos = 0;
    while (pos < kKdListSize) {
        uint8_t header[4];
        const uint32_t at = kKdListAddress + pos;
        if (!flash_read(h, at, header, 4)) {
            TQ_LOG(4, "kd profile: record header at %u could not be read\n", pos);
            result = KV_ERR_READ; // nothing left to walk on from
            break;
        }
        const uint16_t length = read_le16(header), type = read_le16(header + 2);
        // An erased header reads as 0xFFFF and ends the list; the writer fills the space after its
        // last record with 0xFF for this.
        if (type == 0xFFFF) break;
        // A length below 4 would wrap the payload size computed below, and a length of 0 would
        // keep the walk on the same record forever.
        if (length + pos >= kKdListSize || type < 1 || type > 9 || length < 4) {
            TQ_LOG(4, "kd profile: bad record (type %u, length %u) at %u\n", type, length, pos);
            result = KV_ERR_PROFILE_WRITE;
            break;
        }
        const uint32_t payload = at + 4, n = length - 4u;
        uint8_t b[36] = {};
        // A failed payload read is remembered in result but does not end the walk, since the
        // header's length still leads to the next record.
        auto read = [&](void* out, uint32_t count) {
            if (count && !flash_read(h, payload, out, count)) result = KV_ERR_READ;
        };
        auto need = [&](uint32_t count) {
            if (n >= count) return true;
            result = KV_ERR_PROFILE_WRITE;
            return false;
        };
        switch (type) {
        case 1:
            // A short record fills only the leading bytes and the later fields keep what they
            // held; a longer one is cut to 8 bytes. Types 5 and 9 are read the same way with their
            // own sizes.
            read(&kd.kdCalibFreq, n < 8 ? n : 8);
            break;
        case 2:
        case 7:
            if (read_table(h, local, kd.kdCalibFreq, type == 2 ? kKdTableCMV2000 : kKdTableCMV300, payload, n) != 0)
                result = KV_ERR_READ;
            break;
        case 3:
            if (!need(4)) break;
            read(b, 4);
            // A stored 60 gives a second point of 185.
            kd.kdTwoPoint.bl_1p = read_le32(b);
            // The second point lies 125 above the first; a damaged first one does not wrap it below.
            kd.kdTwoPoint.bl_2p_990ms = kd.kdTwoPoint.bl_1p > UINT32_MAX - 125 ? UINT32_MAX : kd.kdTwoPoint.bl_1p + 125;
            note(damaged_levels(type, pos, {{"bl_1p", kd.kdTwoPoint.bl_1p}}));
            break;
        case 4:
        case 6:
            // Types 4 and 6 share one layout, two little-endian 32-bit values; the writer produces
            // only type 4.
            if (!need(8)) break;
            read(b, 8);
            kd.kdTwoPoint.bl_1p = read_le32(b);
            kd.kdTwoPoint.bl_2p_990ms = read_le32(b + 4);
            note(damaged_levels(type, pos,
                                {{"bl_1p", kd.kdTwoPoint.bl_1p}, {"bl_2p_990ms", kd.kdTwoPoint.bl_2p_990ms}}));
            break;
        case 5:
            read(&kd.kdBlFreqModel, n < 24 ? n : 24);
            break;
        case 8:
            if (!need(16)) break;
            read(b, 16);
            kd.kdKnee = {read_le32(b), read_le32(b + 4), read_le32(b + 8), read_le32(b + 12)};
            note(damaged_levels(type, pos, {{"bl_1p", kd.kdKnee.bl_1p}, {"bl_2p_xms", kd.kdKnee.bl_2p_xms}}));
            break;
        case 9:
            read(&kd.kdCornerGains, n < 36 ? n : 36);
            break;
        }
        // The breaks after a failed need() leave only the switch, so this one ends the walk at a
        // record too short for its type.
        if (result == KV_ERR_PROFILE_WRITE) break;
        pos += length;
    }
    say_damage(local, damage);
    return result;
}

int kd_CreateProfile(_DEVICE* h, _CAMERA* camera, char* text) {
    if (!camera) return KV_ERR_NO_CONTEXT;
    const KdSalContext& kd = kd_sal(camera);
    const KdCalibTable* cmv2000 = kd_calib_table(h, kKdTableCMV2000);
    const KdCalibTable* cmv300 = kd_calib_table(h, kKdTableCMV300);
    const KdCalibFreq& f = kd.kdCalibFreq;
    const bool freq = f.freq_max > f.freq_min && f.freq_step != 0;
    const bool two_point = kd.kdTwoPoint.bl_1p && kd.kdTwoPoint.bl_2p_990ms;
    // bl_2p_offs is not tested, so a knee with an offset of 0 is still stored.
    const bool knee = kd.kdKnee.bl_1p && kd.kdKnee.bl_2p_xms && kd.kdKnee.bl_2p_kpe;
    // The mask must match in full: with a mask of 7 the group is neither printed nor stored, and a
    // record of it in the old list is dropped when the new list is written.
    const bool bl_freq = kd.kdBlFreqModel.mask == 15;
    const bool corners = kd.kdCornerGains.mask == 0x00FF;

    // The list is laid out and bounded before anything is printed or the flash is touched.
    std::vector<uint8_t> list;
    if (freq) put_record(list, 1, &f, sizeof f);
    if (cmv2000) put_record(list, 2, cmv2000->entries, size_t{cmv2000->count} * cmv2000->words * 2);
    if (cmv300) put_record(list, 7, cmv300->entries, size_t{cmv300->count} * cmv300->words * 2);
    if (two_point) put_record(list, 4, &kd.kdTwoPoint, sizeof kd.kdTwoPoint);
    if (knee) put_record(list, 8, &kd.kdKnee, sizeof kd.kdKnee);
    if (bl_freq) put_record(list, 5, &kd.kdBlFreqModel, sizeof kd.kdBlFreqModel);
    if (corners) put_record(list, 9, &kd.kdCornerGains, sizeof kd.kdCornerGains);
    // The 4 spare bytes leave room for one erased header after the last record, which is where the
    // reader stops.
    if (list.size() + 4 > kKdListSize) {
        TQ_LOG(3, "kd profile: %zu bytes of records do not fit the %u-byte list\n", list.size(), kKdListSize);
        return KV_ERR_INVALID_ARG;
    }

    // The listing is finished before the flash is read, so the text is filled in even when a later
    // step returns an error.
    if (freq) {
        append(text, ": %s= %d\n", "freq_min", f.freq_min);
        append(text, ": %s= %d\n", "freq_max", f.freq_max);
        append(text, ": %s= %d\n", "freq_max_16bit", f.freq_max_16bit);
        append(text, ": %s= %d\n", "freq_step", f.freq_step);
    }
    if (cmv2000) append_table(text, cmv2000);
    if (cmv300) append_table(text, cmv300);
    if (two_point) {
        append(text, "bl_1p=%d\n", kd.kdTwoPoint.bl_1p);
        append(text, "bl_2p_990ms=%d\n", kd.kdTwoPoint.bl_2p_990ms);
    }
    if (knee) {
        append(text, "bl_1p=%d\n", kd.kdKnee.bl_1p);
        append(text, "bl_2p_xms=%d\n", kd.kdKnee.bl_2p_xms);
        append(text, "bl_2p_kpe=%d\n", kd.kdKnee.bl_2p_kpe);
        append(text, "bl_2p_offs=%d\n", kd.kdKnee.bl_2p_offs);
    }
    if (bl_freq) {
        const KdBlFreqModel& m = kd.kdBlFreqModel;
        append(text, "BL25_offset=%f\n", m.BL25_offset);
        append(text, "BL25_slope=%f\n", m.BL25_slope);
        append(text, "BL48_offset=%f\n", m.BL48_offset);
        append(text, "BL48_slope=%f\n", m.BL48_slope);
    }
    if (corners) {
        const KdCornerGains& g = kd.kdCornerGains;
        append(text, "MULT_LB=%f\n", g.MULT_LB);
        append(text, "MULT_RB=%f\n", g.MULT_RB);
        append(text, "MULT_LT=%f\n", g.MULT_LT);
        append(text, "MULT_RT=%f\n", g.MULT_RT);
        append(text, "OFFSET_LB=%f\n", g.OFFSET_LB);
        append(text, "OFFSET_RB=%f\n", g.OFFSET_RB);
        append(text, "OFFSET_LT=%f\n", g.OFFSET_LT);
        append(text, "OFFSET_RT=%f\n", g.OFFSET_RT);
    }
    if (list.empty()) return KV_SUCCESS; // nothing to store: the flash is left alone

    std::vector<uint8_t> stored(kFlashSector);
    if (!flash_read(h, kKdSectorAddress, stored.data(), kFlashSector)) {
        TQ_LOG(3, "kd profile: the flash sector could not be read; nothing written\n");
        return KV_ERR_READ;
    }
    // The sector also holds the camera's identity: never rewrite it from a page that is not this camera's.
    if (!info_page_valid(read_le32(stored.data()), read_le32(stored.data() + 4)) ||
        read_le32(stored.data() + 12) != camera->dwSerial) {
        TQ_LOG(3, "kd profile: the device information page is not valid; nothing written\n");
        return KV_ERR_READ;
    }
    // The bytes outside the list are carried over unchanged, because an erase would remove them
    // together with the old records.
    std::vector<uint8_t> sector = stored;
    const uint32_t list_at = kKdListAddress - kKdSectorAddress;
    // Where old records are longer than the new list, this fill sets bits again and write_sector
    // has to erase. A list equal to the stored one gives an identical sector and no write at all.
    memset(sector.data() + list_at, 0xFF, kKdListSize); // no stale records after a shorter list
    memcpy(sector.data() + list_at, list.data(), list.size());
    return write_sector(h, stored.data(), sector.data());
}
