// The producer as a GenTL consumer uses it: the built library (or its .cti link, found through
// GENICAM_GENTL64_PATH) loaded privately with dlopen, over the simulated cameras of the default set-up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gentl/gentl_types.h"

namespace {

// The file to load: the library itself, or with TQ_GENTL_FIND_CTI the first .cti in GENICAM_GENTL64_PATH.
std::string producer_path() {
    if (!getenv("TQ_GENTL_FIND_CTI")) return TQ_GENTL_LIBRARY;
    const char* folders = getenv("GENICAM_GENTL64_PATH");
    if (!folders) return "";
    std::string list = folders;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string folder = list.substr(start, end - start);
        if (DIR* dir = opendir(folder.c_str())) {
            std::string found;
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cti") == 0) found = folder + "/" + name;
            }
            closedir(dir);
            if (!found.empty()) return found;
        }
        start = end + 1;
    }
    return "";
}

// The entry points this consumer uses.
struct Producer {
    void* library = nullptr;
    decltype(&GCInitLib) init;
    decltype(&GCCloseLib) close;
    decltype(&GCGetInfo) info;
    decltype(&TLOpen) tl_open;
    decltype(&TLOpenInterface) open_interface;
    decltype(&IFUpdateDeviceList) update;
    decltype(&IFGetNumDevices) num_devices;
    decltype(&IFGetDeviceID) device_id;
    decltype(&IFGetDeviceInfo) device_info;
    decltype(&IFOpenDevice) open_device;
    decltype(&DevOpenDataStream) open_stream;
    decltype(&DevGetInfo) dev_info;
    decltype(&DSClose) ds_close;
    decltype(&DevClose) dev_close;

    template <typename F> void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void load(const std::string& path) {
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        bind(init, "GCInitLib");
        bind(close, "GCCloseLib");
        bind(info, "GCGetInfo");
        bind(tl_open, "TLOpen");
        bind(open_interface, "TLOpenInterface");
        bind(update, "IFUpdateDeviceList");
        bind(num_devices, "IFGetNumDevices");
        bind(device_id, "IFGetDeviceID");
        bind(device_info, "IFGetDeviceInfo");
        bind(open_device, "IFOpenDevice");
        bind(open_stream, "DevOpenDataStream");
        bind(dev_info, "DevGetInfo");
        bind(ds_close, "DSClose");
        bind(dev_close, "DevClose");
    }
    std::string text_info(TL_INFO_CMD command) {
        INFO_DATATYPE type = 0;
        char text[256] = {};
        size_t size = sizeof text;
        EXPECT_EQ(info(command, &type, text, &size), GC_ERR_SUCCESS);
        return text;
    }
};

std::string shm_prefix() {
    const char* prefix = getenv("TQCAM_SHM_PREFIX");
    return prefix ? prefix : "";
}

// Camera context objects ("tqcam_" and eight hexadecimal digits) of this test's name prefix.
std::vector<std::string> camera_contexts() {
    const std::string start = shm_prefix() + "tqcam_";
    std::vector<std::string> found;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(start, 0) != 0 || name.size() != start.size() + 8) continue;
            if (name.find_first_not_of("0123456789ABCDEF", start.size()) == std::string::npos) found.push_back(name);
        }
        closedir(dir);
    }
    return found;
}

// The producer loaded, initialised and its system open; the interfaces opened and listed.
class GentlConsumer : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = producer_path();
        ASSERT_FALSE(path_.empty());
        ASSERT_NO_FATAL_FAILURE(p_.load(path_));
        // The first open of a USB 2.0 camera measures its link for a second; a sanitizer build under load
        // measures the simulated link too slow for the camera. The fixed rate keeps the test about the producer.
        using SetParamInt = int (*)(void*, const char*, int);
        auto set_param = reinterpret_cast<SetParamInt>(dlsym(p_.library, "tqSetParamInt"));
        ASSERT_NE(set_param, nullptr);
        ASSERT_EQ(set_param(nullptr, "auto_bandwidth_calculation", 0), 0);
        ASSERT_EQ(p_.init(), GC_ERR_SUCCESS);
        ASSERT_EQ(p_.tl_open(&tl_), GC_ERR_SUCCESS);
        for (const char* id : {"IIDC", "UVC", "Custom", "USB3"}) {
            IF_HANDLE iface = nullptr;
            ASSERT_EQ(p_.open_interface(tl_, id, &iface), GC_ERR_SUCCESS);
            interfaces_[id] = iface;
            ASSERT_EQ(p_.update(iface, nullptr, 1000), GC_ERR_SUCCESS);
            uint32_t n = 0;
            ASSERT_EQ(p_.num_devices(iface, &n), GC_ERR_SUCCESS);
            for (uint32_t i = 0; i < n; ++i) {
                char device[256];
                size_t size = sizeof device;
                ASSERT_EQ(p_.device_id(iface, i, device, &size), GC_ERR_SUCCESS);
                listed_[id].push_back(device);
            }
        }
    }
    void TearDown() override {
        if (!p_.library) return;
        EXPECT_EQ(p_.close(), GC_ERR_SUCCESS);
        EXPECT_EQ(camera_contexts(), std::vector<std::string>{}) << "no camera context is left";
        // The library stays loaded: the simulator it loaded in place of libusb keeps its state for the process.
    }
    // Opens the interface's first device with its stream, reads the model name, and closes both.
    void open_and_close(const char* interface_id) {
        SCOPED_TRACE(interface_id);
        ASSERT_FALSE(listed_[interface_id].empty());
        DEV_HANDLE dev = nullptr;
        ASSERT_EQ(
            p_.open_device(interfaces_[interface_id], listed_[interface_id][0].c_str(), DEVICE_ACCESS_CONTROL, &dev),
            GC_ERR_SUCCESS);
        INFO_DATATYPE type = 0;
        char model[256] = {};
        size_t size = sizeof model;
        EXPECT_EQ(p_.dev_info(dev, DEVICE_INFO_MODEL, &type, model, &size), GC_ERR_SUCCESS);
        EXPECT_STRNE(model, "") << "the camera's own name";
        DS_HANDLE ds = nullptr;
        EXPECT_EQ(p_.open_stream(dev, "Stream1", &ds), GC_ERR_SUCCESS);
        EXPECT_EQ(p_.ds_close(ds), GC_ERR_SUCCESS);
        EXPECT_EQ(p_.dev_close(dev), GC_ERR_SUCCESS);
    }

    std::string path_;
    Producer p_;
    TL_HANDLE tl_ = nullptr;
    std::map<std::string, IF_HANDLE> interfaces_;
    std::map<std::string, std::vector<std::string>> listed_;
};

TEST_F(GentlConsumer, AnswersThePathItWasLoadedBy) {
    EXPECT_EQ(p_.text_info(TL_INFO_ID), path_);
    EXPECT_EQ(p_.text_info(TL_INFO_PATHNAME), path_);
    EXPECT_EQ(p_.text_info(TL_INFO_NAME), path_.substr(path_.rfind('/') + 1));
}

TEST_F(GentlConsumer, ListsTheKf9pOnUvcAndOpensIt) {
    EXPECT_TRUE(listed_["IIDC"].empty());
    EXPECT_TRUE(listed_["Custom"].empty());
    EXPECT_EQ(listed_["UVC"], std::vector<std::string>{"13370059"});
    open_and_close("UVC");
    // One left open: the library's close takes it down (TearDown finds no camera context).
    DEV_HANDLE dev = nullptr;
    ASSERT_EQ(p_.open_device(interfaces_["UVC"], "13370059", DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
    EXPECT_EQ(camera_contexts(), std::vector<std::string>{shm_prefix() + "tqcam_13370059"});
}

TEST_F(GentlConsumer, ListsTheKdCamerasOnUsb3AndOpensOne) {
    EXPECT_EQ(listed_["USB3"], (std::vector<std::string>{"13340250", "13320150", "13390350", "13300450", "13340551"}));
    open_and_close("USB3");
}

} // namespace
