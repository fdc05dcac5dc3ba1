// Test fixture of the kv family: the fake kb camera with its TG RAM block write, a kv table and the
// shipped "kv282.tm" text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ccd/kv.h"
#include "ccd/kv_fake_tg.h"
#include "core/context.h"
#include "platform/model_code.h"

namespace kvtest {

inline std::string shipped_text() {
    std::ifstream in(TQ_KV282_TEXT, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KvCamera : public kbfake::KbCamera {
  protected:
    void SetUp() override {
        KbCamera::SetUp();
        kvfake::enable();
        kbfake::install(h);
        ASSERT_EQ(kv_InitFtbl(h, camera), 0);
        camera->dwModelCode = model_code("KV82");
    }
    // The camera brought up with a text (the shipped one by default), the record of it cleared after.
    void bring_up(std::string text = shipped_text()) {
        ASSERT_EQ(kv_InitHardware(h, camera, text.data()), 0);
        clear_log();
    }
    void clear_log() {
        std::lock_guard hold(kbfake::device_lock());
        kvfake::writes().clear();
        kbfake::device().qlet_writes.clear();
        kbfake::device().writes.clear();
        kbfake::device().log.clear();
    }
};

} // namespace kvtest
