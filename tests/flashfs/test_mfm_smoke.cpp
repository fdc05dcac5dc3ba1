// Smoke: a file written, read back, and read again after a remount.
#include "mfm_fixture.h"

namespace {
using namespace tqtest;

class Smoke : public MfmTest {};

TEST_F(Smoke, WriteReadRemount) {
    make_volume(0x1000, 6);
    ASSERT_EQ(put_file(c(), "/a", "hello"), 0u);
    std::string d;
    ASSERT_EQ(get_file(c(), "/a", &d), 0u);
    EXPECT_EQ(d, "hello");
    remount();
    ASSERT_EQ(get_file(c(), "/a", &d), 0u);
    EXPECT_EQ(d, "hello");
    for (int i = 0; i < 200; ++i) {
        // The size is 100 + (i * 7 mod 900), so it climbs and wraps: i = 128 gives 996 bytes, i =
        // 129 gives 103. Four names take 200 writes, 50 each, so most replace older and
        // differently sized contents.
        std::string data = pattern_bytes(100 + i * 7 % 900, i);
        ASSERT_EQ(put_file(c(), "/f" + std::to_string(i % 4), data), 0u) << i;
        ASSERT_EQ(get_file(c(), "/f" + std::to_string(i % 4), &d), 0u);
        ASSERT_EQ(d, data) << i;
    }
    Tree t1, t2;
    ASSERT_EQ(read_tree(c(), &t1), 0u);
    remount();
    ASSERT_EQ(read_tree(c(), &t2), 0u);
    EXPECT_EQ(difference(t1, t2), "");
}
} // namespace
