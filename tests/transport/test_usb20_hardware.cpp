// Hardware initialisation of simulated USB 2.0 cameras: the timing text follows the hardware variant
// the camera reports, and an unplugged camera ends its status thread while the application's handle
// still answers.
#include <mutex>

#include "cmos/families.h"
#include "core/catalogue.h"
#include "core/context.h"
#include "support/status_thread_wait.h"
#include "usb20_fixture.h"

namespace usb20test {
namespace {

std::mutex g_text_mutex;
std::string g_init_text; // the text the family's InitHardware was given

int recording_init_hardware(_DEVICE*, _CAMERA*, char* text) {
    std::lock_guard<std::mutex> hold(g_text_mutex);
    g_init_text = text ? text : "";
    return 0;
}

// The kf family's operations are not in this build: a stand-in that records the text and takes
// requests for mode 0.
int kf_stand_in(_DEVICE* h, _CAMERA*) {
    CameraFtbl* t = family_table(h);
    t->InitHardware = recording_init_hardware;
    t->GetModeDescriptor = [](_DEVICE*, _CAMERA*, uint32_t mode, KVMODE*) { return mode == 0 ? 0 : 11; };
    t->SetMode = [](_DEVICE*, _CAMERA*, uint32_t, uint32_t, KVMODE*, uint32_t, uint32_t, uint32_t, uint32_t) {
        return 0;
    };
    return 0;
}

using tqtest::eventually;
using tqtest::shared;

class Usb20Hardware : public Usb20Test {
  protected:
    void SetUp() override {
        Usb20Test::SetUp();
        // The catalogue's own rows, the kf filler replaced by the stand-in.
        static const std::vector<CameraModel> models = [] {
            const std::span<const CameraModel> rows = own_camera_catalogue().models;
            std::vector<CameraModel> copy(rows.begin(), rows.end());
            for (CameraModel& row : copy)
                if (row.filler == kf_InitFtbl) row.filler = kf_stand_in;
            return copy;
        }();
        static const CameraCatalogue catalogue = [] {
            CameraCatalogue c = own_camera_catalogue();
            c.models = models;
            return c;
        }();
        set_camera_catalogue(&catalogue);
        std::lock_guard<std::mutex> hold(g_text_mutex);
        g_init_text.clear();
    }
    void TearDown() override {
        set_camera_catalogue(nullptr);
        Usb20Test::TearDown();
    }
    static std::string init_text() {
        std::lock_guard<std::mutex> hold(g_text_mutex);
        return g_init_text;
    }
};

TEST_F(Usb20Hardware, TimingTextFollowsTheHardwareVariant) {
    const struct {
        uint16_t bcd;
        int resource;
    } cases[] = {{3, 101}, {5, 103}, {7, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bcd);
        Usb20CameraConfig config = Usb20CameraConfig::ready(c.bcd);
        const int device = Usb20Camera::add(config);
        void* h = nullptr;
        ASSERT_EQ(kvInitialize(nullptr, config.serial, &h), 0);
        ASSERT_EQ(kvInitializeHardware(h), 0);
        const std::string text = embedded_text(c.resource);
        EXPECT_EQ(init_text().substr(0, 64), text.substr(0, 64)) << "the variant's own embedded text";
        EXPECT_EQ(kvUninitialize(h), 0);
        tqsim::remove(device);
    }
}

TEST_F(Usb20Hardware, UnpluggedCameraEndsItsStatusThread) {
    const Usb20CameraConfig config = Usb20CameraConfig::ready(3);
    const int device = Usb20Camera::add(config);
    void* h = nullptr;
    ASSERT_EQ(kvInitialize(nullptr, config.serial, &h), 0);
    ASSERT_EQ(kvInitializeHardware(h), 0);
    _CAMERA* camera = static_cast<_DEVICE*>(h)->camera;
    EXPECT_EQ(shared(camera->bStatusRunning), 1);
    EXPECT_EQ(shared(camera->iOpenHandles), 2) << "the status thread's own handle";

    tqsim::unplug(device);
    ASSERT_TRUE(eventually([&] { return shared(camera->iOpenHandles) == 1; }));
    EXPECT_EQ(shared(camera->bStatusRunning), 0);
    EXPECT_EQ(kvSetMode(h, 1000, 0, 0, 0, 0, 0), 39) << "the handle still answers: no status thread";
    EXPECT_EQ(kvUninitialize(h), 0);
}

} // namespace
} // namespace usb20test
