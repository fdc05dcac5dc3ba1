// A camera whose flash slots reach a NOR model, and the callers' brackets.
#include "kvfs_fixture.h"

#include <cstring>
#include <mutex>

#include "tqcam/kv.h"
#include "tqcam/kvfs.h"

namespace tqtest {

namespace {

// Connects a camera handle's flash slots to a NorFlash and runs whole write and read sessions over
// such a handle. The slots receive only the device handle, so a registry guarded by this mutex
// leads from the handle back to its FlashCamera. A request looks up the camera, takes that
// camera's io_ lock and goes to the model.
std::mutex g_cameras_mutex;
std::map<const _DEVICE*, FlashCamera*>& cameras() {
    static std::map<const _DEVICE*, FlashCamera*> map;
    return map;
}

} // namespace

// A failed kvInitialize is reported without a throw, leaving a camera with no slots replaced; the
// destructor tests the same two handle values and then does nothing.
FlashCamera::FlashCamera(const char* name, uint32_t serial, FlashGeometry g) : geometry(g), serial_(serial) {
    flash_ = std::make_unique<NorFlash>(static_cast<uint32_t>(g.flash_size), static_cast<uint32_t>(g.block));
    EXPECT_EQ(kvInitialize(name, serial, &handle_), 0) << serial;
    if (!handle_ || handle_ == KV_NO_DEVICE) return;
    std::lock_guard hold(g_cameras_mutex);
    cameras()[device()] = this;
    DeviceFtbl& t = device()->ftbl;
    t.ReadEEPROM = read;
    t.WriteEEPROM = write;
    t.EraseEEPROM = erase;
    t.DetectEEPROMsize = detect;
    camera()->flashSize = 0;
}

FlashCamera::~FlashCamera() {
    if (!handle_ || handle_ == KV_NO_DEVICE) return;
    {
        // The inner scope releases the mutex before kvUninitialize. A flash request made from
        // there would lock it again in of and block; this way it finds no camera and gets an error
        // code.
        std::lock_guard hold(g_cameras_mutex);
        cameras().erase(device());
    }
    EXPECT_EQ(kvUninitialize(handle_), 0);
}

// The start of "kvf1" is not stored separately, as it equals the kernel size: kTwoVolumeFlash puts
// it at 0x60000, ending at 0x80000 where "kvf2" begins.
void FlashCamera::set_geometry(const FlashGeometry& g) {
    _CAMERA* c = camera();
    c->flashSize = g.flash_size;
    c->flashEraseBlock = g.block;
    c->flashSub1Size = g.kernel;
    c->flashSub2Size = g.kvf1;
    c->flashSub3Start = g.kvf2_base;
    c->flashSub3Size = g.kvf2_size;
}

// The pointer is used after the lock is released, so a FlashCamera must outlive the requests on
// its handle.
FlashCamera* FlashCamera::of(_DEVICE* h) {
    std::lock_guard hold(g_cameras_mutex);
    auto it = cameras().find(h);
    return it == cameras().end() ? nullptr : it->second;
}

int FlashCamera::read(_DEVICE* h, uint32_t address, uint32_t count, uint8_t* buffer) {
    FlashCamera* c = of(h);
    if (!c) return 2;
    std::lock_guard hold(c->io_);
    return c->flash_->read(address, count, buffer) ? 0 : 2;
}

int FlashCamera::write(_DEVICE* h, uint32_t address, uint32_t count, uint8_t* buffer) {
    FlashCamera* c = of(h);
    if (!c) return 3;
    std::lock_guard hold(c->io_);
    return c->flash_->program(address, count, buffer) ? 0 : 3;
}

int FlashCamera::erase(_DEVICE* h, uint32_t address, uint32_t size) {
    FlashCamera* c = of(h);
    if (!c) return 3;
    std::lock_guard hold(c->io_);
    return c->flash_->erase(address, size) ? 0 : 3;
}

int FlashCamera::detect(_DEVICE* h) {
    FlashCamera* c = of(h);
    if (!c) return 2;
    c->set_geometry(c->geometry);
    return 0;
}

// Once kvfsInit has succeeded, unmount and close run whatever went wrong before, and the first
// problem is the one returned. A successful format is followed directly by the opens, with no
// second mount.
std::string write_bracket(void* handle, const std::map<std::string, std::string>& files) {
    if (int r = kvfsInit(handle)) return "kvfsInit " + std::to_string(r);
    std::string problem;
    if (kvfsMount("kvf1") != 0 && kvfsFormat("kvf1") != 0) problem = "mount and format failed";
    for (const auto& [name, data] : files) {
        if (!problem.empty()) break;
        IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_WRITE_NEW, 0);
        if (!f) {
            problem = "open " + name;
            break;
        }
        if (IFM_Write(f, data.data(), static_cast<uint32_t>(data.size())) != static_cast<int>(data.size()))
            problem = "write " + name;
        if (IFM_Close(f) != 0 && problem.empty()) problem = "close " + name;
    }
    if (kvfsUnmount("kvf1") != 0 && problem.empty()) problem = "unmount";
    if (kvfsClose() != 0 && problem.empty()) problem = "close";
    return problem;
}

std::string read_bracket(void* handle, std::map<std::string, std::string>* files) {
    if (int r = kvfsInit(handle)) return "kvfsInit " + std::to_string(r);
    std::string problem;
    // After a failed mount the loop ends before the first clear, so the caller's strings keep
    // their old contents.
    if (kvfsMount("kvf1") != 0) problem = "mount";
    for (auto& [name, data] : *files) {
        if (!problem.empty()) break;
        data.clear();
        IFM_FILE* f = IFM_Open(("kvf1/" + name).c_str(), IFM_O_RDONLY, 0);
        if (!f) continue; // a file that is not there reads as empty
        uint8_t status[16];
        uint32_t size = 0;
        // When IFM_Fstat fails, size stays 0 and the file is returned as empty without a problem
        // being reported.
        if (IFM_Fstat(f, reinterpret_cast<IFM_STAT*>(status)) == 0) memcpy(&size, status + 8, 4);
        data.assign(size, '\0');
        if (size && IFM_Read(f, data.data(), size) != static_cast<int>(size)) problem = "read " + name;
        IFM_Close(f);
    }
    kvfsUnmount("kvf1");
    kvfsClose();
    return problem;
}

} // namespace tqtest
