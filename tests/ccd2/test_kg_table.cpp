// The kg family table over nb's (with and without the SAL handlers set) and the FPGA sample-depth registers
// after a feature change, on a simulated USB 3.0 camera.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ccd2/families.h"
#include "ccd2/kg_family.h"
#include "ccd2/kg_stream.h"
#include "cmos/kd.h"
#include "core/camera_ftbl.h"
#include "sal/sal_dio.h"
#include "sal/sal_fixture.h"

namespace saltest {
namespace {

using Entries = void * [sizeof(CameraFtbl) / sizeof(void*)];

// Expands to one comparison per row of CAMERA_FTBL_SLOTS and returns that row's index, so the
// expectations can name entries instead of numbering them. An unlisted name gives -1, an index the
// comparison loop below never visits, so names must be spelled exactly as in the list.
int slot_of(const char* name) {
#define SLOT_INDEX(n, entry)                                                                                           \
    if (std::strcmp(name, #entry) == 0) return n;
    CAMERA_FTBL_SLOTS(SLOT_INDEX)
#undef SLOT_INDEX
    return -1;
}

// Brings entries of different signatures to one pointer type, so they can sit in one map and be
// compared with the raw table words.
template <typename F> void* entry(F f) {
    return reinterpret_cast<void*>(f);
}

class KgTable : public SalTest {
  protected:
    void SetUp() override {
        SalTest::SetUp();
        open();
    }
};

TEST_F(KgTable, KgEntriesOverNbsAndSalEntriesWhenTheHandlersAreSet) {
    for (int set : {0, 1}) {
        SCOPED_TRACE(set);
        // Set before both initialisers run, so the nb baseline and the kg result are taken under
        // the same setting.
        camera()->sal.handlers_set = set;
        CameraFtbl& t = *family_table(h_);
        ASSERT_EQ(nb_InitFtbl(h_, camera()), 0);
        Entries nb;
        // kg_InitFtbl writes into this same table, so nb's entries have to be copied out first.
        std::memcpy(nb, &t, sizeof nb);
        ASSERT_EQ(kg_InitFtbl(h_, camera()), 0);
        // Holds just the slots where kg may differ from nb. A nullptr here demands an empty slot,
        // while a slot missing from the map must still hold nb's entry.
        std::map<int, void*> want = {
            {slot_of("WorkerThread"), entry(kg_WorkerThread)},
            {slot_of("PostFeatureSet"), entry(kg_PostFeatureSet)},
            {slot_of("UpdateFrameBuffer"), entry(kg_UpdateFrameBuffer)},
            {slot_of("LoadTG"), nullptr},
            {slot_of("InitHardware"), entry(kg_InitHardware)},
            {slot_of("ParseProfileNFFS"), entry(kd_ParseProfileNFFS)},
            {slot_of("SetMode"), nullptr},
            {slot_of("RetrieveBitmapAdv"), entry(kg_RetrieveBitmapAdv)},
            {slot_of("BusSpeedThread"), entry(kd_BusSpeedThread)},
            {slot_of("SetExtentionDouble"), entry(kd_SetExtentionDouble)},
            {slot_of("GetExtentionDouble"), entry(kd_GetExtentionDouble)},
            {slot_of("CreateProfile"), entry(kd_CreateProfile)},
            {slot_of("ResetCamera"), entry(kd_ResetCamera)},
        };
        // The handlers replace some expectations as well as adding new ones: SetMode, empty
        // without them, becomes kd_SetMode, and Cooler must be empty.
        if (set) {
            want[slot_of("SetGPIO")] = entry(SAL_TQCAM_SetGPIO);
            want[slot_of("GetGPIO")] = entry(SAL_TQCAM_GetGPIO);
            want[slot_of("SetSWTriggerValue")] = entry(SAL_TQCAM_SetSWTriggerValue);
            want[slot_of("PingTrigger")] = entry(SAL_TQCAM_PingTrigger);
            want[slot_of("SetMode")] = entry(kd_SetMode);
            want[slot_of("IsSetModeComplete")] = entry(kd_IsSetModeComplete);
            want[slot_of("Cooler")] = nullptr;
        }
        Entries kg;
        std::memcpy(kg, &t, sizeof kg);
        // Walks the whole table and not just the map, so an entry that kg overwrites by accident
        // fails too.
        for (int k = 0; k < static_cast<int>(std::size(kg)); ++k) {
            const auto it = want.find(k);
            EXPECT_EQ(kg[k], it == want.end() ? nb[k] : it->second) << "slot " << k;
        }
    }
}

TEST_F(KgTable, PostFeatureSetWritesTheSampleDepth) {
    // The high byte is 16 minus the bit depth and the low byte is 1: 12 bits give 4, hence 0x0401,
    // and 16 bits give 0x0001.
    struct Case {
        uint32_t bits;
        uint16_t reg8;
    } cases[] = {{8, 0x0801}, {10, 0x0601}, {12, 0x0401}, {14, 0x0201}, {16, 0x0001}};
    ASSERT_EQ(kg_InitFtbl(h_, camera()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // A nonzero start value, so reading 0 afterwards proves that the register was written.
        sim_->set_fpga_register(kKgRegFormatAux, 0x55);
        camera()->XModeCurrent.dwEffBitDepth = c.bits;
        // Through the sensor layer's forwarder, which calls the table's entry.
        PostFeatureSet(ctx());
        EXPECT_EQ(sim_->fpga_register(kKgRegFormat), c.reg8);
        EXPECT_EQ(sim_->fpga_register(kKgRegFormatAux), 0);
    }
    // A failed first write answers 3 once the second has been tried.
    sim_->set_fpga_register(kKgRegFormatAux, 0x55);
    sim_->fail_requests(kU3FpgaWrite);
    EXPECT_EQ(kg_PostFeatureSet(h_, camera()), KV_ERR_WRITE);
    EXPECT_EQ(sim_->fpga_register(kKgRegFormatAux), 0);
    // Without the entry the forwarder does nothing.
    family_table(h_)->PostFeatureSet = nullptr;
    // None of the depths above produces 0x1234, so finding it unchanged shows that nothing was
    // written.
    sim_->set_fpga_register(kKgRegFormat, 0x1234);
    PostFeatureSet(ctx());
    EXPECT_EQ(sim_->fpga_register(kKgRegFormat), 0x1234);
    PostFeatureSet(nullptr);
}

} // namespace
} // namespace saltest
