// Set-up of the file manager tests.
#include "mfm_fixture.h"

#include <cstdio>
#include <cstring>

#include "flashfs/kvfs_config.h"
#include "flashfs/mfm_low_kv77.h"
#include "flashfs/os_api.h"

namespace tqtest {

// Lays the volumes out one after the other above a first unused block. With 0x1000-byte blocks and
// 8 blocks in volume 1, the bases are 0x1000 and 0x9000. The callbacks are set before the driver
// is initialised and the volumes are configured last.
VolumeFlash::VolumeFlash(uint32_t block_size, uint32_t blocks1, uint32_t blocks2)
    : block_size_(block_size), blocks_{blocks1, blocks2} {
    base_[0] = block_size;
    base_[1] = base_[0] + blocks1 * block_size;
    models_[0] = std::make_unique<NorFlash>(blocks1 * block_size, block_size);
    // Without a second volume a model of one block is still made, so flash(2) stays valid. No
    // address reaches it, because volume_of works with the real count of 0.
    models_[1] = std::make_unique<NorFlash>((blocks2 ? blocks2 : 1) * block_size, block_size);
    kvfsSetFunctions(read, write, erase, block_size);
    FLASH_DriverInit(OEM_SubArrayInfo, OEM_SubArrayCount);
    // The object itself serves as the device handle, and the static callbacks cast it back. It
    // must therefore stay at this address for as long as the configuration is in use.
    kvfsSetConfig(reinterpret_cast<struct _DEVICE*>(this), 0, 0, block_size, 0, base_[0], blocks1 * block_size, 0,
                  base_[1], blocks2 * block_size);
}

void VolumeFlash::expect_no_violations() {
    for (int v = 1; v <= 2; ++v) {
        std::string list;
        for (const auto& text : flash(v).violations())
            list += "\n  " + text;
        EXPECT_TRUE(flash(v).violations().empty()) << "flash model violations:" << list;
    }
}

VolumeFlash::~VolumeFlash() {
    FLASH_DriverShutdown();
    kvfsNULLFunctions();
}

// Returns the volume number, 1 or 2, and the offset within it, or 0 with *offset left unset. The
// base is compared first so that the subtraction cannot wrap. Just the start address is checked; a
// span that runs past the end is left to the range check of the model.
int VolumeFlash::volume_of(uint32_t address, uint32_t* offset) const {
    for (int v = 0; v < 2; ++v) {
        if (address >= base_[v] && address - base_[v] < blocks_[v] * block_size_) {
            *offset = address - base_[v];
            return v + 1;
        }
    }
    return 0;
}

// Answers 0 for success and 2 for a read that failed or hit no volume; write and erase use 3 for
// the same cases.
int VolumeFlash::read(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer) {
    auto* self = reinterpret_cast<VolumeFlash*>(device);
    std::lock_guard hold(self->io_);
    uint32_t offset;
    const int v = self->volume_of(address, &offset);
    if (!v) return 2;
    return self->models_[v - 1]->read(offset, count, buffer) ? 0 : 2;
}

int VolumeFlash::write(struct _DEVICE* device, uint32_t address, uint32_t count, uint8_t* buffer) {
    auto* self = reinterpret_cast<VolumeFlash*>(device);
    std::lock_guard hold(self->io_);
    uint32_t offset;
    const int v = self->volume_of(address, &offset);
    if (!v) return 3;
    // The observer runs before the model changes, so it can still see the old contents, and it
    // gets the offset within the volume. It is called with io_ held, and io_ is not recursive, so
    // it must not call read, write or erase of this object.
    if (self->observer_) self->observer_->before_program(v, offset, count, buffer);
    return self->models_[v - 1]->program(offset, count, buffer) ? 0 : 3;
}

int VolumeFlash::erase(struct _DEVICE* device, uint32_t address, uint32_t size) {
    auto* self = reinterpret_cast<VolumeFlash*>(device);
    std::lock_guard hold(self->io_);
    uint32_t offset;
    const int v = self->volume_of(address, &offset);
    if (!v) return 3;
    if (self->observer_) self->observer_->before_erase(v, offset);
    return self->models_[v - 1]->erase(offset, size) ? 0 : 3;
}

// Order matters: the file manager is shut down while its mutexes still exist, then the handles are
// closed, and the memory goes last. This also runs for a context whose mount failed or was never
// tried.
void ContextDeleter::operator()(MFM_CONTEXT* context) const {
    MFM_Terminate(context);
    for (HANDLE* m : {&context->pbt_mutex, &context->dlt_mutex, &context->ost_mutex, &context->flt_mutex,
                      &context->frag_write_mutex, &context->reclaim_mutex})
        OS_Mutex_Destroy(m);
    delete context;
}

ContextPtr new_context() {
    // The braces value-initialise the context, so a fresh one does not start with indeterminate
    // fields.
    return ContextPtr(new MFM_CONTEXT{});
}

uint32_t mount(MFM_CONTEXT* context, const char* volume, uint16_t streams) {
    IM_OPTS options{};
    options.max_open_streams = streams;
    options.reserved_size = 0x40000;
    IM_INIT_OPTS request{volume, &options};
    return MFM_Init(context, &request);
}

// A failed format is returned as it is and no mount is tried. The mount uses the default number of
// streams.
uint32_t format_and_mount(MFM_CONTEXT* context, const char* volume) {
    const uint32_t status = MFM_Format(context, volume);
    return status != 0 ? status : mount(context, volume);
}

namespace {

// Lists one directory completely before going into its children, so the search is over when the
// first child is opened. FFS_StatusNotFound is the normal end of a listing and also covers an
// empty directory; any other status is passed up, with the tree filled as far as it got.
uint32_t read_dir(MFM_CONTEXT* context, const std::string& dir, Tree* tree) {
    MFM_FILE_INFO info;
    MFM_SEARCH search;
    uint32_t size;
    std::vector<std::pair<std::string, bool>> children;
    uint32_t status = MFM_FindFirst(context, (dir + "/*").c_str(), &info, &search, &size);
    while (status == 0) {
        char name[MFM_NAME_BYTES];
        // The copy gets a forced terminator, so a name that fills the whole field still ends.
        memcpy(name, info.name, sizeof name);
        name[MFM_NAME_BYTES - 1] = '\0';
        children.emplace_back(dir + "/" + name, (info.mode & MFM_MODE_DIRECTORY) != 0);
        status = MFM_FindNext(context, &info, &search, &size);
    }
    if (status != FFS_StatusNotFound) return status;
    for (const auto& [path, is_dir] : children) {
        Node node;
        node.dir = is_dir;
        if (is_dir) {
            status = read_dir(context, path, tree);
        } else {
            status = get_file(context, path, &node.data);
        }
        if (status != 0) return status;
        (*tree)[path] = node;
    }
    return 0;
}

} // namespace

uint32_t read_tree(MFM_CONTEXT* context, Tree* tree) {
    tree->clear();
    return read_dir(context, "", tree);
}

std::string describe(const Tree& tree) {
    std::string s;
    char line[160];
    for (const auto& [path, node] : tree) {
        uint32_t sum = 0;
        // Read as unsigned char so that bytes above 0x7F add the same amount whether or not char
        // is signed. The contents "ab" give 97 * 31 + 98 = 3105, printed as 00000c21.
        for (unsigned char ch : node.data)
            sum = sum * 31 + ch;
        snprintf(line, sizeof line, "  %s %s %zu bytes (sum %08x)\n", node.dir ? "dir " : "file", path.c_str(),
                 node.data.size(), sum);
        s += line;
    }
    return s.empty() ? "  (empty)\n" : s;
}

std::string difference(const Tree& expected, const Tree& actual) {
    for (const auto& [path, node] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) return "missing " + path;
        if (it->second.dir != node.dir) return "kind differs at " + path;
        if (it->second.data != node.data) {
            // Finds the first differing byte. When one content is the start of the other, this is
            // the shorter length: "abc" against "abcd" is reported at byte 3 with sizes 3 and 4.
            size_t i = 0;
            while (i < node.data.size() && i < it->second.data.size() && node.data[i] == it->second.data[i])
                ++i;
            char text[160];
            snprintf(text, sizeof text, "%s differs at byte %zu (sizes %zu, %zu)", path.c_str(), i, node.data.size(),
                     it->second.data.size());
            return text;
        }
    }
    // The first loop walks the expected paths and cannot notice extra ones, so this one looks for
    // paths that exist in the actual tree alone.
    for (const auto& [path, node] : actual) {
        if (!expected.count(path)) return "unexpected " + path;
    }
    return "";
}

uint32_t put_file(MFM_CONTEXT* context, const std::string& path, const std::string& data) {
    const uint32_t stream = MFM_Open(context, path.c_str(), 0x52, 0);
    // Stream 0 means that the open failed; the reason is then in last_error of the context.
    if (stream == 0) return context->last_error;
    uint32_t written = 0;
    uint32_t status =
        data.empty() ? 0 : MFM_Write(context, data.data(), &written, static_cast<uint32_t>(data.size()), stream);
    // A write may succeed with fewer bytes than asked for. This is turned into an error so that
    // callers need not compare sizes.
    if (status == 0 && written != data.size()) status = FFS_StatusMediaFull;
    // Closed even after a failed write, so the stream is not left in use. The earlier error takes
    // precedence over the result of the close.
    const uint32_t close = MFM_Close(context, stream);
    return status != 0 ? status : close;
}

uint32_t get_file(MFM_CONTEXT* context, const std::string& path, std::string* data) {
    data->clear();
    const uint32_t stream = MFM_Open(context, path.c_str(), 0x01, 0);
    if (stream == 0) return context->last_error;
    uint32_t status = 0;
    char buffer[4096];
    for (;;) {
        uint32_t n = 0;
        status = MFM_Read(context, buffer, &n, sizeof buffer, stream);
        // Zero bytes with status 0 mark the end of the file. A file of 10000 bytes is read as
        // 4096, 4096 and 1808, followed by a read of 0.
        if (status != 0 || n == 0) break;
        data->append(buffer, n);
    }
    const uint32_t close = MFM_Close(context, stream);
    return status != 0 ? status : close;
}

// The same length and seed give the same bytes, and a shorter pattern is the start of a longer one
// with the same seed.
std::string pattern_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the low bits of a generator modulo 2^32 repeat
        // after short periods.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

void MfmTest::TearDown() {
    // The context goes first, since shutting it down may still reach the flash. The violations are
    // checked after that, so they include what the shutdown did, and before the models are
    // destroyed. A test that made no volume has no vf.
    ctx.reset();
    if (vf) vf->expect_no_violations();
    vf.reset();
}

Tree MfmTest::after_power_loss() {
    // A copy of the live image is put under volume 2, so whatever the second mount writes cannot
    // touch the volume under test. This needs both volumes to have the same size, which
    // make_volume provides.
    vf->replace(2, std::make_unique<NorFlash>(vf->flash(1).image(), vf->block_size()));
    ContextPtr other = new_context();
    Tree t;
    EXPECT_EQ(mount(other.get(), "kvf2"), 0u);
    EXPECT_EQ(read_tree(other.get(), &t), 0u);
    return t;
}

Tree MfmTest::tree() {
    Tree t;
    EXPECT_EQ(read_tree(ctx.get(), &t), 0u);
    return t;
}

std::vector<MfmTest::Found> MfmTest::headers() {
    std::vector<Found> out;
    HDR_DATA_ADDR cursor{};
    cursor.first_read = 1;
    uint16_t block = 0;
    for (;;) {
        MFM_FRAG_HEADER h{};
        const uint32_t status = INT_ReadHdr(ctx.get(), &h, &block, &cursor);
        // A header that was not written completely is skipped and the scan goes on behind it. Any
        // other non-zero status ends the scan, be it the end of the headers or an error.
        if (status == FFS_StatusIncompleteHeader) continue;
        if (status != 0) break;
        out.push_back(Found{h, block, cursor.curr_data_addr});
    }
    return out;
}

// Walks from the path to the parent id, from there to the file table index, and uses that index as
// the id in the link table. A failure at any of these steps gives nullptr.
DLT_ENTRY* MfmTest::entry_of(const std::string& path) {
    FfsLock flt(&ctx->flt_mutex);
    uint32_t parent;
    if (get_parent_id_from_path(ctx.get(), path.c_str(), &parent) != 0) return nullptr;
    uint16_t index, dir;
    if (INT_FLT_GetEntryID(ctx.get(), &index, &dir, get_name_from_path(path.c_str()), parent) != 0) return nullptr;
    DLT_ENTRY* e = nullptr;
    INT_DLT_FindDLTId(ctx.get(), index, &e);
    return e;
}

void MfmTest::make_volume(uint32_t block_size, uint32_t blocks, uint16_t streams) {
    streams_ = streams;
    vf = std::make_unique<VolumeFlash>(block_size, blocks, blocks);
    ctx = new_context();
    // ASSERT leaves just this function, not the test that called it, so a test goes on after a
    // failed format or mount unless it checks for fatal failures.
    ASSERT_EQ(MFM_Format(ctx.get(), "kvf1"), 0u);
    ASSERT_EQ(mount(ctx.get(), "kvf1", streams), 0u);
}

void MfmTest::remount() {
    // The old context is shut down before the new one mounts the same volume, so the two never
    // overlap. What the new one knows has to come from flash.
    ctx.reset();
    ctx = new_context();
    ASSERT_EQ(mount(ctx.get(), "kvf1", streams_), 0u);
}

} // namespace tqtest
