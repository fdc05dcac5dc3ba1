// The GenTL fuzz targets' set-up: the fake camera interface in place of the cameras, a resource served from a
// heap block of exactly its size (so that a read past it is caught), and the producer's log kept off stderr.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gentl/fake_backend.h"
#include "gentl/gentl_lib.h"

namespace gentl_fuzz {

// Serves one resource id from an exact-size heap copy; every other id goes to the fake.
class ExactResource {
  public:
    ExactResource(int id, const uint8_t* data, size_t size) {
        auto& fake = gentl_test::FakeBackend::instance();
        fake.reset();
        fake.install();
        base_ = &gentl_backend();
        id_ = id;
        size_ = size;
        blob_ = static_cast<char*>(malloc(size ? size : 1));
        if (size) memcpy(blob_, data, size);
        table_ = *base_;
        table_.SizeofResource = sizeof_resource;
        table_.LoadResource = load_resource;
        current_ = this;
        gentl_set_backend(&table_);
    }
    ~ExactResource() {
        if (gentl::lib().initialised) GCCloseLib();
        gentl_test::FakeBackend::instance().uninstall();
        gentl_test::FakeBackend::instance().reset();
        current_ = nullptr;
        free(blob_);
    }
    const char* blob() const { return blob_; }
    size_t size() const { return size_; }

  private:
    static size_t sizeof_resource(HMODULE module, int id) {
        return id == current_->id_ ? current_->size_ : current_->base_->SizeofResource(module, id);
    }
    static const void* load_resource(HMODULE module, int id) {
        return id == current_->id_ ? current_->blob_ : current_->base_->LoadResource(module, id);
    }
    static inline ExactResource* current_ = nullptr;
    const GentlBackend* base_ = nullptr;
    GentlBackend table_{};
    int id_ = 0;
    char* blob_ = nullptr;
    size_t size_ = 0;
};

// Points stderr at /dev/null while it lives.
class Quiet {
  public:
    Quiet() {
        fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~Quiet() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_;
};

// GCInitLib, TLOpen, the "USB3" interface with its list, and the one camera opened.
inline DEV_HANDLE open_device(TL_HANDLE* tl, IF_HANDLE* iface, uint32_t serial) {
    char id[16];
    snprintf(id, sizeof id, "%x", serial);
    DEV_HANDLE dev = nullptr;
    if (GCInitLib() || TLOpen(tl) || TLOpenInterface(*tl, "USB3", iface) || IFUpdateDeviceList(*iface, nullptr, 0) ||
        IFOpenDevice(*iface, id, DEVICE_ACCESS_CONTROL, &dev))
        return nullptr;
    return dev;
}

} // namespace gentl_fuzz
