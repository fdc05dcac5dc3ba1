// The built libtqcam.so resolves libusb to the USB camera simulator in the Libraries folder beside it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "tqcam/kv.h"

namespace {

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

TEST(Loading, LibusbOfTheLibraryIsTheSimulatorInLibraries) {
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&kvGetNumberDevices), &self), 0);
    void* library = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << self.dli_fname;
    void* init = dlsym(library, "libusb_init"); // searched in the library's own dependencies
    ASSERT_NE(init, nullptr);
    Dl_info usb{};
    ASSERT_NE(dladdr(init, &usb), 0);
    EXPECT_EQ(real(usb.dli_fname), real(TQSIM_FILE));
    EXPECT_EQ(real(folder(usb.dli_fname)), real(folder(self.dli_fname) + "/Libraries"));
    EXPECT_EQ(std::string(usb.dli_fname).substr(std::string(usb.dli_fname).rfind('/') + 1), "libusb-1.0.so.0");
    dlclose(library);
}

} // namespace
