// Set-up of the file interface tests: NOR models bound as "kvf1" and "kvf2", the interface initialised,
// volumes formatted and mounted through its control call, and whole-file helpers by path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flashfs/ifm.h"
#include "mfm_fixture.h"

namespace tqtest {

uint8_t ifm_mount(const char* volume);
uint8_t ifm_format(const char* volume); // the volume must be unmounted
uint8_t ifm_unmount(const char* volume);
uint32_t ifm_errno();
// Writes a whole file (mode 0x52); false when any call fails.
bool ifm_put(const std::string& path, const std::string& data);
// Reads a whole file: open, size from IFM_Fstat, one read of that size, close.
bool ifm_get(const std::string& path, std::string* data);
// Names a listing returns, in order.
std::vector<std::string> ifm_list(const std::string& pattern);

// "kvf1" (formatted and mounted) and "kvf2" (formatted) on one flash; both unmounted at the end, with
// every handle closed and no flash model violation.
class IfmTest : public ::testing::Test {
  public:
    void SetUp() override { make(0x1000, 16, 8); }
    void TearDown() override;
    void make(uint32_t block_size, uint32_t blocks1, uint32_t blocks2);
    MFM_CONTEXT* kvf1() { return &V_MFM_Context[0]; }

    std::unique_ptr<VolumeFlash> vf;
};

} // namespace tqtest
