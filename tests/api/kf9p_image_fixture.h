// Fixture of the tq image tests: the simulated colour KF9P (serial 0x13370059) with a KF image source, opened
// through tqOpenDevice without the link measurement, and closed again with no handle left behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "api/tq_device.h"
#include "sim/models/usb20_camera.h"
#include "sim/parts/kf_image_source.h"
#include "tq_sim_test.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace tqtest {

constexpr uint32_t kKf9pSerial = 0x13370059;
constexpr uint32_t kImageWaitMs = 10000;

class Kf9pImageTest : public TqSimTest {
  protected:
    void SetUp() override {
        TqSimTest::SetUp();
        tqsim::Usb20CameraConfig config = tqsim::Usb20CameraConfig::ready(3);
        config.serial = kKf9pSerial;
        dev_ = tqsim::Usb20Camera::add(config, &sim_);
        ASSERT_GE(dev_, 0);
        source_ = std::make_shared<tqsim::KfImageSource>();
        sim_->set_source(source_);
        ASSERT_EQ(tqOpenDevice(0, &h_), 0);
    }
    // An image record covering every field.
    static TQ_IMG record() {
        TQ_IMG img{};
        img.size = sizeof img;
        return img;
    }

    int dev_ = -1;
    std::shared_ptr<tqsim::Usb20Camera> sim_;
    std::shared_ptr<tqsim::KfImageSource> source_;
};

} // namespace tqtest
