// The camera's own list: set, get and release, and what a second process attached to the camera sees.
// Run with "--peer" this program is that second process.
#include <cstdio>
#include <string>

#include "imaging/bad_pixel_camera.h"
#include "support/spawn.h"

namespace {

using bptest::Camera;
using bptest::Frame;
using Lists = Camera;

BADPIXEL point(uint32_t x, uint32_t y) {
    BADPIXEL r{};
    r.kind = BP_DARK | BP_CORRECT;
    r.x = x;
    r.y = y;
    return r;
}

TEST_F(Lists, SetCopiesExactlyTheRecordCountAndNullEmpties) {
    // A heap array of exactly two records: AddressSanitizer sees any read past them.
    auto* records = static_cast<BADPIXEL*>(malloc(2 * sizeof(BADPIXEL)));
    records[0] = point(3, 4);
    records[1] = BADPIXEL{};
    records[1].kind = BP_END;
    BADPIXELSTATISTICS list{};
    list.points_total = 1;
    list.record_count = 2;
    strcpy(list.sensor, "ICX-285A");
    list.records = records;
    ASSERT_EQ(kvSetBadPixelsList(h, &list), 0);
    records[0].x = 99; // the camera holds a copy
    free(records);

    BADPIXELSTATISTICS* view = nullptr;
    ASSERT_EQ(kvGetBadPixelsList(h, &view), 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->record_count, 2u);
    EXPECT_EQ(view->points_total, 1u);
    EXPECT_STREQ(view->sensor, "ICX-285A");
    ASSERT_NE(view->records, nullptr);
    EXPECT_EQ(view->records[0].x, 3u);
    EXPECT_EQ(camera->badPixels.points_total, 1u) << "totals live in the camera context";
    EXPECT_EQ(camera->badPixels.records, nullptr) << "no process stores its array in the shared block";

    EXPECT_EQ(kvSetBadPixelsList(h, view), 0) << "the camera's own list given back";
    EXPECT_EQ(own_records().size(), 2u);

    ASSERT_EQ(kvSetBadPixelsList(h, nullptr), 0);
    ASSERT_EQ(kvGetBadPixelsList(h, &view), 0);
    EXPECT_EQ(view->records, nullptr);
    EXPECT_EQ(view->record_count, 0u);
    EXPECT_EQ(view->points_total, 0u);
}

TEST_F(Lists, GetAndReleaseAnswers) {
    EXPECT_EQ(kvGetBadPixelsList(h, nullptr), 11);
    BADPIXELSTATISTICS* view = nullptr;
    EXPECT_EQ(kvGetBadPixelsList(KV_NO_DEVICE, &view), 20);
    EXPECT_EQ(kvSetBadPixelsList(KV_NO_DEVICE, nullptr), 20);
    EXPECT_EQ(kvReleaseBadPixelsList(KV_NO_DEVICE, nullptr), 20);

    // A caller's list: its array is freed (LeakSanitizer would see it otherwise) and the pointer cleared.
    BADPIXELSTATISTICS list{};
    ASSERT_EQ(kvParseBadPixelsList(h, "POINTS total : 1\nDark Point at 1, 1\n", &list, 0), 0);
    ASSERT_NE(list.records, nullptr);
    EXPECT_EQ(kvReleaseBadPixelsList(h, &list), 0);
    EXPECT_EQ(list.records, nullptr);

    // The camera's list, released through its view or a copy of it: the array goes once.
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 1, 1\n"), 0);
    ASSERT_EQ(kvGetBadPixelsList(h, &view), 0);
    BADPIXELSTATISTICS copy = *view;
    EXPECT_EQ(kvReleaseBadPixelsList(h, &copy), 0);
    EXPECT_EQ(copy.records, nullptr);
    EXPECT_TRUE(own_records().empty());
    EXPECT_EQ(kvReleaseBadPixelsList(h, view), 0);
    ASSERT_EQ(parse("POINTS total : 1\nDark Point at 1, 1\n"), 0);
    EXPECT_EQ(kvReleaseBadPixelsList(h, &camera->badPixels), 0);
    EXPECT_TRUE(own_records().empty());
}

TEST_F(Lists, AReleaseOnAClosedHandleFreesOnlyWhatNoCameraKeeps) {
    // A second handle of the camera, closed: the camera stays open through h, and a call on the closed handle finds
    // no context.
    void* closed = nullptr;
    ASSERT_EQ(kvInitialize("B274", bptest::kSerial, &closed), 0);
    ASSERT_EQ(kvUninitialize(closed), 0);
    ASSERT_EQ(parse("POINTS total : 2\nDark Point at 5, 5\nDark Point at 9, 9\n"), 0);
    const std::vector<BADPIXEL> before = own_records();
    ASSERT_EQ(before.size(), 3u);
    BADPIXELSTATISTICS* view = nullptr;
    ASSERT_EQ(kvGetBadPixelsList(h, &view), 0);
    BADPIXEL* const kept = view->records;

    BADPIXELSTATISTICS callers{};
    ASSERT_EQ(kvParseBadPixelsList(h, "POINTS total : 1\nDark Point at 1, 1\n", &callers, 0), 0);
    BADPIXELSTATISTICS copy = *view;
    // What another process may have left in the camera context's slot: never this process's to free.
    auto* foreign = reinterpret_cast<BADPIXEL*>(uintptr_t{0x10});
    camera->badPixels.records = foreign;
    const struct {
        const char* what;
        BADPIXELSTATISTICS* list;
        BADPIXEL* left; // the list's records afterwards
    } cases[] = {
        {"a caller's list: its array goes (LeakSanitizer sees it otherwise)", &callers, nullptr},
        {"a copy of the camera's list", &copy, kept},
        {"the camera's list through its view", view, kept},
        {"the camera's record in the camera context", &camera->badPixels, foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvReleaseBadPixelsList(closed, c.list), 20);
        EXPECT_EQ(c.list->records, c.left);
    }
    camera->badPixels.records = nullptr;
    // Read whole: AddressSanitizer sees an array freed above.
    const std::vector<BADPIXEL> after = own_records();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(memcmp(after.data(), before.data(), before.size() * sizeof(BADPIXEL)), 0);
}

// The second process: opens the camera, shows its view of the list and tries a correction of a frame of
// its own, with the camera's list and with the view.
int peer() {
    void* h = nullptr;
    int rc = kvInitialize("B274", bptest::kSerial, &h);
    if (rc != 0) {
        printf("open rc=%d\n", rc);
        return 1;
    }
    auto* dev = static_cast<_DEVICE*>(h);
    Frame frame(128, 16);
    camera_local(dev)->current_frame = &frame.record;
    BADPIXELSTATISTICS* view = nullptr;
    rc = kvGetBadPixelsList(h, &view);
    printf("access=%d get=%d records=%s count=%u points=%u\n", dev->access, rc, view && view->records ? "set" : "null",
           view ? view->record_count : 0u, view ? view->points_total : 0u);
    printf("correct own=%d view=%d shared=%d\n", kb_CorrectBadPixels(h, nullptr), kb_CorrectBadPixels(h, view),
           kb_CorrectBadPixels(h, &dev->camera->badPixels));
    camera_local(dev)->current_frame = nullptr;
    fflush(stdout);
    return kvUninitialize(h);
}

TEST_F(Lists, SecondProcessNeverFollowsTheFirstProcesssRecords) {
    ASSERT_EQ(parse("POINTS total : 2\nDark Point at 5, 5\nDark Point at 9, 9\n"), 0);
    // Whatever the shared slot holds is another process's address: make it one that must not be followed.
    camera->badPixels.records = reinterpret_cast<BADPIXEL*>(uintptr_t{0x10});
    {
        tqtest::Child other("/proc/self/exe", {"--peer"});
        ASSERT_TRUE(other.started());
        EXPECT_EQ(other.read_line(), "access=2 get=0 records=null count=0 points=2");
        EXPECT_EQ(other.read_line(), "correct own=11 view=11 shared=11");
        EXPECT_EQ(other.wait(), 0);
    }
    camera->badPixels.records = nullptr;
    EXPECT_EQ(own_records().size(), 3u) << "this process keeps its records";
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--peer") return peer();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
