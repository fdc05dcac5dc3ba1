// Set-up of the file interface tests.
#include "ifm_fixture.h"

namespace tqtest {

namespace {

// Drives the file interface through its control call and offers whole-file helpers on top. Mount
// and format share one request with the same options, while unmount passes the bare volume name.
// IfmTest builds a fresh flash, initialises the interface, formats both volumes and mounts the
// first; the control calls answer 1 on success.
uint8_t request(const char* volume, uint8_t command) {
    IM_opts options{};
    options.max_open_streams = 3;
    options.reserved_size = 0x40000;
    IM_init_opts r{volume, &options};
    return static_cast<uint8_t>(IFM_Ioctl(&r, sizeof r, nullptr, 0, nullptr, command));
}

} // namespace

uint8_t ifm_mount(const char* volume) {
    return request(volume, IFM_IOCTL_MOUNT);
}

uint8_t ifm_format(const char* volume) {
    return request(volume, IFM_IOCTL_FORMAT);
}

uint8_t ifm_unmount(const char* volume) {
    return static_cast<uint8_t>(IFM_Ioctl(const_cast<char*>(volume), 16, nullptr, 0, nullptr, IFM_IOCTL_UNMOUNT));
}

uint32_t ifm_errno() {
    return IFM_Errno.load();
}

bool ifm_put(const std::string& path, const std::string& data) {
    IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_WRITE_NEW, 0);
    if (!f) return false;
    const int n = IFM_Write(f, data.data(), static_cast<uint32_t>(data.size()));
    const int closed = IFM_Close(f);
    return n == static_cast<int>(data.size()) && closed == 0;
}

// An empty file succeeds without a read. The close stands before ok in the last expression, so a
// failed stat or short read cannot skip it and leave a handle open.
bool ifm_get(const std::string& path, std::string* data) {
    IFM_FILE* f = IFM_Open(path.c_str(), IFM_O_RDONLY, 0);
    if (!f) return false;
    IFM_STAT st{};
    bool ok = IFM_Fstat(f, &st) == 0;
    data->assign(ok ? st.size : 0, '\0');
    if (ok && st.size) ok = IFM_Read(f, data->data(), st.size) == static_cast<int>(st.size);
    return IFM_Close(f) == 0 && ok;
}

std::vector<std::string> ifm_list(const std::string& pattern) {
    std::vector<std::string> names;
    IFM_DIR* dir = IFM_Opendir(pattern.c_str());
    if (!dir) return names;
    while (const IFM_DIRENT* e = IFM_Readdir(dir))
        names.emplace_back(e->name);
    IFM_Closedir(dir);
    return names;
}

void IfmTest::make(uint32_t block_size, uint32_t blocks1, uint32_t blocks2) {
    ifm_unmount("kvf1");
    ifm_unmount("kvf2");
    // Assigning the new flash directly would destroy the old one after the new one was built, and
    // the unbinding would come last.
    vf.reset(); // its destructor unbinds the callbacks
    vf = std::make_unique<VolumeFlash>(block_size, blocks1, blocks2);
    IM_OS_INIT_OPTS options{1, OEM_SubArrayInfo, OEM_SubArrayCount};
    ASSERT_EQ(IFM_Initialize(&options), 0);
    ASSERT_EQ(ifm_format("kvf1"), 1);
    ASSERT_EQ(ifm_format("kvf2"), 1);
    ASSERT_EQ(ifm_mount("kvf1"), 1);
}

// make leaves "kvf2" unmounted, yet its unmount must answer 1 as well, so tests may mount it or
// not. The flash is checked after both unmounts to cover what they write.
void IfmTest::TearDown() {
    EXPECT_EQ(ifm_unmount("kvf1"), 1);
    EXPECT_EQ(ifm_unmount("kvf2"), 1);
    EXPECT_EQ(ifm_live_handles(), 0u) << "handles left open";
    if (vf) vf->expect_no_violations();
    vf.reset();
}

} // namespace tqtest
