// One NOR flash bound as the volume "kvf1" for the flash fuzz target and its seed writer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "flashfs/mfm_fm_api.h"
#include "support/nor_flash.h"

namespace fuzzflash {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kBlocks = 4;

// Binds the flash callbacks to one NOR model holding `image` (padded with erased bytes or cut to
// the volume's size) for as long as the object lives.
class Volume {
  public:
    explicit Volume(std::vector<uint8_t> image);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    tqtest::NorFlash& flash() { return *flash_; }
    // A fresh volume context mounted on "kvf1", or null when the mount failed.
    MFM_CONTEXT* mount();
    void unmount();

  private:
    std::unique_ptr<tqtest::NorFlash> flash_;
    MFM_CONTEXT* context_ = nullptr;
};

} // namespace fuzzflash
