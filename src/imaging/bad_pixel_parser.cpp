// The bad-pixel list text: header rows and the columns, clusters and points sections, read into a list of
// records.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "imaging/bad_pixels.h"
#include "platform/platform.h"
#include "platform/text_reader.h"

namespace {

constexpr int kRowBuffer = 256;   // rows are cut to 255 characters
constexpr int kMinHeaderRows = 4; // an unknown row ends the list only after this many header rows
constexpr uint32_t kFirstCapacity = 64;

// The array of a list built here grows in powers of two, so its capacity follows from its count.
uint32_t capacity_for(uint32_t count) {
    return count <= kFirstCapacity ? kFirstCapacity : std::bit_ceil(count);
}

enum class Section { Header, Columns, ClusterOpen, Clusters, Points };

struct Parse {
    tBplCamera& camera;
    BADPIXELSTATISTICS* list;
    Section section = Section::Header;
    uint32_t remaining = 0;     // rows left in the columns or points section
    uint32_t clusters_open = 0; // clusters opened so far
    int header_rows = 0;
    bool ended = false; // an unknown row after enough header rows ends the list
};

constexpr const char* kSensorRows[] = {"Kodak KAI-", "SONY ICX-", "MICRON", "Verdany", "#"};

// A "... total" row: token 3 is the count; a non-zero count opens its section.
int total_row(Parse& p, const char* row, uint32_t& total, Section section) {
    int32_t value = 0;
    if (!get_itok(row, 3, &value)) return KV_ERR_SYNTAX;
    total = static_cast<uint32_t>(value);
    if (total != 0) {
        p.section = section;
        p.remaining = total;
    }
    return KV_SUCCESS;
}

int header_row(Parse& p, const char* row) {
    BADPIXELSTATISTICS& list = *p.list;
    int rc = KV_SUCCESS;
    bool sensor = false;
    for (const char* phrase : kSensorRows)
        sensor = sensor || str_match(row, phrase);
    if (sensor) {
        if (!get_stok(row, 2, list.sensor, sizeof list.sensor)) rc = KV_ERR_SYNTAX;
    } else if (str_match(row, "Image Sensor Solutions") || str_match(row, "Eastman Kodak Co.")) {
        // maker rows carry nothing the list needs
    } else if (str_match(row, "Active area")) {
        p.camera.active_area = true;
    } else if (str_match(row, "Serial Number")) {
        if (!get_stok(row, 3, list.serial, sizeof list.serial)) rc = KV_ERR_SYNTAX;
    } else if (str_match(row, "VAB")) {
        if (!get_ftok(row, 2, &list.VAB)) rc = KV_ERR_SYNTAX;
    } else if (str_match(row, "COLUMNS total")) {
        rc = total_row(p, row, list.columns_total, Section::Columns);
    } else if (str_match(row, "CLUSTERS total")) {
        rc = total_row(p, row, list.clusters_total, Section::ClusterOpen);
    } else if (str_match(row, "POINTS total")) {
        rc = total_row(p, row, list.points_total, Section::Points);
    } else if (str_match(row, "DoBPCauto")) {
        int32_t flag = 0;
        if (get_itok(row, 2, &flag)) {
            p.camera.do_bpc_read = true;
            p.camera.do_bpc = flag;
        }
        return KV_SUCCESS; // not a header row
    } else {
        if (p.header_rows >= kMinHeaderRows) {
            p.ended = true;
            return KV_SUCCESS;
        }
        return KV_ERR_SYNTAX;
    }
    ++p.header_rows;
    return rc;
}

int column_row(Parse& p, const char* row) {
    int32_t x = 0;
    if (!str_match(row, "Column at") || !get_itok(row, 3, &x)) return KV_ERR_SYNTAX;
    if (int rc = AddColumn(p.camera, p.list, x, p.camera.column_height)) return rc;
    if (--p.remaining == 0) p.section = Section::Header;
    return KV_SUCCESS;
}

// A cluster row: a pixel pair, or the opening of the next cluster. Once every announced cluster is open, a
// row that is no pair closes the section and is read again as a header row (`again`).
int cluster_row(Parse& p, const char* row, bool& again) {
    int32_t x = 0, y = 0;
    if (get_itok(row, 1, &x) && get_itok(row, 2, &y)) {
        if (int rc = AddPixel(p.camera, p.list, x, y, BP_CLUSTER | BP_CORRECT)) return rc;
        ++p.list->cluster_pixels;
        return KV_SUCCESS;
    }
    if (p.clusters_open < p.list->clusters_total) {
        if (!str_match(row, "Cluster at")) return KV_ERR_SYNTAX;
        ++p.clusters_open;
        return KV_SUCCESS;
    }
    p.section = Section::Header;
    again = true;
    return KV_SUCCESS;
}

int point_row(Parse& p, const char* row) {
    uint32_t kind = 0;
    if (str_match(row, "Dark Point at"))
        kind = BP_DARK;
    else if (str_match(row, "HighDPIX Point at"))
        kind = BP_HIGH_DARK_CURRENT;
    else if (str_match(row, "Bright Point at"))
        kind = BP_BRIGHT;
    int32_t x = 0, y = 0;
    if (!kind || !get_itok(row, 4, &x) || !get_itok(row, 5, &y)) return KV_ERR_SYNTAX;
    if (int rc = AddPixel(p.camera, p.list, x, y, kind | BP_CORRECT)) return rc;
    if (--p.remaining == 0) p.section = Section::Header;
    return KV_SUCCESS;
}

int parse_row(Parse& p, const char* row) {
    for (bool again = true; again;) {
        again = false;
        int rc = KV_SUCCESS;
        switch (p.section) {
        case Section::Header:
            rc = header_row(p, row);
            break;
        case Section::Columns:
            rc = column_row(p, row);
            break;
        case Section::ClusterOpen:
            if (!str_match(row, "Cluster at")) return KV_ERR_SYNTAX;
            p.clusters_open = 1; // the opening row's own numbers are not used
            p.section = Section::Clusters;
            break;
        case Section::Clusters:
            rc = cluster_row(p, row, again);
            break;
        case Section::Points:
            rc = point_row(p, row);
            break;
        }
        if (rc != KV_SUCCESS) return rc;
    }
    return KV_SUCCESS;
}

int parse_rows(Parse& p, const char* text) {
    char row[kRowBuffer];
    for (const char* next = GetRow(text, row, sizeof row); next; next = GetRow(next, row, sizeof row)) {
        if (!skip_ws(row)) continue;
        if (int rc = parse_row(p, row)) {
            TQ_LOG(4, "BadPixelList: row refused (%d): %s\n", rc, row);
            return rc;
        }
        if (p.ended) break;
    }
    // The end record at list position 0, 0.
    return AddPixel(p.camera, p.list, 0, 0, BP_END);
}

} // namespace

int AddPixel(const tBplCamera& camera, BADPIXELSTATISTICS* list, int64_t x, int64_t y, uint32_t kind) {
    const uint32_t count = list->records ? list->record_count : 0;
    if (count >= kMaxBadPixelRecords) return KV_ERR_LIST_FULL;
    if (count == 0 || count == capacity_for(count)) {
        const uint32_t capacity = capacity_for(count + 1);
        void* grown = realloc(list->records, size_t{capacity} * sizeof(BADPIXEL));
        if (!grown) return KV_ERR_LIST_FULL;
        list->records = static_cast<BADPIXEL*>(grown);
    }
    BADPIXEL& r = list->records[count];
    r = BADPIXEL{};
    r.kind = kind;
    // Kept as the u32 of the record; readers take it back as the signed value (sensor_coordinate).
    r.x = static_cast<uint32_t>(x + camera.x_offset);
    r.y = static_cast<uint32_t>(y + camera.y_offset);
    list->record_count = count + 1;
    return KV_SUCCESS;
}

int AddColumn(const tBplCamera& camera, BADPIXELSTATISTICS* list, int64_t x, int64_t height) {
    if (height <= 0) return KV_SUCCESS;
    const int64_t count = list->records ? list->record_count : 0;
    if (count + height > kMaxBadPixelRecords) {
        TQ_LOG(4, "BadPixelList: a column of %lld rows passes the limit of %u records\n",
               static_cast<long long>(height), kMaxBadPixelRecords);
        return KV_ERR_LIST_FULL;
    }
    for (int64_t row = 0; row < height; ++row)
        if (int rc = AddPixel(camera, list, x, row, BP_COLUMN | BP_CORRECT)) return rc;
    return KV_SUCCESS;
}

int parse_bad_pixel_text(const char* text, tBplCamera& camera, BADPIXELSTATISTICS* list) {
    Parse p{camera, list};
    return parse_rows(p, text);
}
