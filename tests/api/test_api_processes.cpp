// One simulated kd camera opened through the tq interface by several processes: the owner killed while a
// restricted process keeps the camera, and a third process that takes the owner's role over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/spawn.h"

namespace {

// Each process has its own simulated KDEV of the default set-up; they share one camera context.
const std::vector<std::string> kEnv = {"TQSIM_SETUP=default"};

// A holder process with the tq interface's bandwidth measurement off (the sim's link is taken at its rate).
class Holder : public tqtest::Child {
  public:
    Holder() : Child(TQ_CAMERA_HOLDER, {}, kEnv) {
        write_line("tqnoauto");
        EXPECT_EQ(read_line(), "rc=0");
    }
    std::string ask(const std::string& line) {
        write_line(line);
        return read_line();
    }
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(TqProcesses, ProcessTakingTheOwnersRoleAcquires) {
    Holder a;
    ASSERT_EQ(a.ask("tqopenby 13320150"), "rc=0 tq=0 access=0");
    ASSERT_EQ(a.ask("tqstart 0"), "rc=0");
    const std::string image = a.ask("tqimage 0");
    ASSERT_TRUE(starts_with(image, "rc=0 ")) << image;
    const std::string geometry = image.substr(5); // "width=... height=..."

    Holder b;
    ASSERT_EQ(b.ask("tqopenby 13320150"), "rc=0 tq=0 access=2");
    a.kill_now();

    // The dead owner's opens no longer count, and its status thread is gone: the newcomer brings the camera
    // up for itself while the restricted process keeps its view.
    Holder c;
    ASSERT_EQ(c.ask("tqopenby 13320150"), "rc=0 tq=0 access=0");
    EXPECT_EQ(c.ask("tqstart 0"), "rc=0");
    EXPECT_EQ(c.ask("tqimage 0"), "rc=0 " + geometry);
    EXPECT_TRUE(starts_with(b.ask("tqget 0 exposure"), "rc=0 ")) << "the restricted process still reads";
    EXPECT_EQ(b.ask("tqset 0 exposure 5000"), "rc=52");
    EXPECT_EQ(b.ask("quit"), "");
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(c.ask("tqimage 0"), "rc=0 " + geometry) << "also once the restricted process left";
    EXPECT_EQ(c.ask("quit"), "");
    EXPECT_EQ(c.wait(), 0);

    // Nothing of the three is left: the next process opens the camera as its first.
    Holder d;
    ASSERT_EQ(d.ask("tqopenby 13320150"), "rc=0 tq=0 access=0");
    EXPECT_EQ(d.ask("tqget 0 exposure"), "rc=0 value=0") << "a fresh set-up block";
    EXPECT_EQ(d.ask("quit"), "");
    EXPECT_EQ(d.wait(), 0);
}

} // namespace
