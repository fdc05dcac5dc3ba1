// The producer's library, system, interface and device calls, case by case: status, outputs, log line and last
// error for good input and for each refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gentl/gentl_fixture.h"
#include "support/capture_stderr.h"

namespace gentl_test {
namespace {

// How far the tree is built before the call.
enum class Stage { Closed, Initialised, Tree };

// The tree of Stage::Tree: "USB3" open with two listed devices, the mono one open with its stream.
struct Tree {
    // Handles stay null at the stages that do not reach them. A row that uses one must therefore
    // ask for Stage::Tree.
    TL_HANDLE tl = nullptr;
    IF_HANDLE usb3 = nullptr;
    DEV_HANDLE dev = nullptr;    // open
    DEV_HANDLE listed = nullptr; // listed, not open
    DS_HANDLE ds = nullptr;
};

// None of the status codes in the table has this value, so finding it again proves that a call
// left the last error alone.
constexpr int32_t kUnchanged = 0x7EADBEEF; // last error before the call
// Null and not an empty text: an empty text would be found in every log, and the row would then
// prove nothing.
constexpr const char* kNoLine = nullptr;

// One row of the big test. The tree is built to the given stage, the call runs with its log
// captured, and status, log and last error are compared.
struct Case {
    const char* what;
    Stage stage;
    // Takes the tree as an argument because the handles exist only once the row runs. Outputs are
    // checked inside the call, where the local variables still live.
    std::function<GC_ERROR(Tree&)> call;
    GC_ERROR code;
    const char* log; // a text the call writes, or kNoLine when it writes nothing
    int32_t last_error;
    // Runs after the log and the last error have been compared, so it may make further library
    // calls without disturbing either.
    std::function<void(Tree&)> check = nullptr;
};

std::string text_of(const char* buffer) {
    return std::string(buffer);
}

class GentlCalls : public GentlTest {
  protected:
    // The stages build on each other, each returning as soon as its own part is done. The checks
    // are EXPECT because an ASSERT cannot be used in a function that returns a value.
    Tree build(Stage stage) {
        Tree t;
        if (stage == Stage::Closed) return t;
        EXPECT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        // Set after the initialisation, so that nothing the set-up stored reaches the row.
        gentl::lib().last_error = kUnchanged;
        if (stage == Stage::Initialised) return t;
        // The order of these two lines fixes the indices the rows use: the mono camera is device 0
        // and the colour camera device 1.
        add(kMonoUsb3);
        add(kColourUsb3, "TQ-KD2C Color", "USB3.0", 1);
        EXPECT_EQ(TLOpen(&t.tl), GC_ERR_SUCCESS);
        t.usb3 = open_interface(t.tl, "USB3");
        t.dev = open_device(t.usb3, kMonoUsb3);
        t.ds = open_stream(t.dev);
        // Read from the interface's record, since getting the handle through IFOpenDevice would
        // also open the device.
        t.listed = static_cast<gentl::IF_Record*>(t.usb3)->devices[1];
        EXPECT_EQ(gentl::GetModuleType(t.listed), gentl::kTypeDevice);
        // Set again because the open calls above ran after the first time.
        gentl::lib().last_error = kUnchanged;
        return t;
    }
};

// A string answer: status, type, size and text.
struct Answer {
    GC_ERROR code;
    INFO_DATATYPE type = -1;
    size_t size = 0;
    std::string text;
};

// The rows are independent: every one gets a freshly built tree and ends with the library closed
// and the fake reset. Rows can be added, removed or moved without touching their neighbours.
TEST_F(GentlCalls, EachCallAnswersItsInputs) {
    // Static, so that the lambdas can use it without a capture. Its 300 bytes have no zero, which
    // is more than the 256 the producer searches for the end of an id.
    static char unterminated[300];
    memset(unterminated, 'U', sizeof unterminated);
    // The ids are captured by value, so each row holds its own copy. They read abc20050 and
    // de40051, and their letters let other rows try the upper-case spelling.
    const std::string mono = id_of(kMonoUsb3);
    const std::string colour = id_of(kColourUsb3);

    const std::vector<Case> cases = {
        // Library state.
        {"second GCInitLib", Stage::Initialised, [](Tree&) { return GCInitLib(); }, GC_ERR_RESOURCE_IN_USE,
         "GCInitLib - Library Interface has already been initialized.\n", GC_ERR_RESOURCE_IN_USE,
         [](Tree&) {
             // The refusal is also the stored last error, so it can be read back both as a number
             // and as the name of the code.
             GC_ERROR code = 0;
             char text[64];
             size_t size = sizeof text;
             ASSERT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
             EXPECT_EQ(code, GC_ERR_RESOURCE_IN_USE);
             EXPECT_STREQ(text, "GC_ERR_RESOURCE_IN_USE");
         }},
        {"GCCloseLib before GCInitLib", Stage::Closed, [](Tree&) { return GCCloseLib(); }, GC_ERR_NOT_INITIALIZED,
         "GCCloseLib - Library Interface is not initialized.\n", GC_ERR_NOT_INITIALIZED},
        {"GCGetInfo before GCInitLib", Stage::Closed,
         [](Tree&) {
             // Called too early, this returns the same status as GCCloseLib above but does not
             // store it as the last error.
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return GCGetInfo(TL_INFO_VENDOR, &type, nullptr, &size);
         },
         GC_ERR_NOT_INITIALIZED, "GCGetInfo - Error; Library Interface not initiated.\n", kUnchanged},
        {"GCGetInfo without a type pointer", Stage::Initialised,
         [](Tree&) {
             // The size pointer is good, so only the missing type pointer can be the reason.
             size_t size = 0;
             return GCGetInfo(TL_INFO_VENDOR, nullptr, nullptr, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Invalid buffer type pointer.\n", kUnchanged},
        {"GCGetInfo command 8 stores the string type first", Stage::Initialised,
         [](Tree&) {
             // The type is written before the command is judged: it changes from 0 even though the
             // call fails. TLGetInfo does it the other way round, as its own row shows.
             INFO_DATATYPE type = 0;
             size_t size = 0;
             GC_ERROR rc = GCGetInfo(8, &type, nullptr, &size);
             EXPECT_EQ(type, INFO_DATATYPE_STRING);
             return rc;
         },
         GC_ERR_NOT_IMPLEMENTED, "GCGetInfo - TL_INFO_CMD = UNKNOWN TL_INFO_CMD", kUnchanged},
        {"GCGetInfo size query", Stage::Initialised,
         [](Tree&) {
             INFO_DATATYPE type = 0;
             size_t size = 0;
             GC_ERROR rc = GCGetInfo(TL_INFO_DISPLAYNAME, &type, nullptr, &size);
             // The size asked for includes the ending zero, and the log carries the full text
             // although no buffer was given.
             EXPECT_EQ(size, strlen("Telqa GmbH. GenICam GenTL Producer") + 1);
             return rc;
         },
         GC_ERR_SUCCESS, ", Info = Telqa GmbH. GenICam GenTL Producer\n", kUnchanged},
        {"GCGetInfo copies over the given size, zero-filled", Stage::Initialised,
         [](Tree&) {
             INFO_DATATYPE type = 0;
             char buffer[16];
             memset(buffer, 'x', sizeof buffer);
             // The version has 8 characters and the size offered is 12, so the answer is the text
             // and 4 zeros. The remaining 4 bytes of the array are there to show an overrun.
             size_t size = 12;
             GC_ERROR rc = GCGetInfo(TL_INFO_VERSION, &type, buffer, &size);
             // The explicit length of 12 is needed on both sides, as a string built from a plain
             // pointer would stop at the first zero.
             EXPECT_EQ(std::string(buffer, 12), std::string("V4.01.16\0\0\0\0", 12));
             EXPECT_EQ(buffer[12], 'x') << "nothing past the given size";
             // The size stays at the 12 offered and does not become the 9 that the text needs.
             EXPECT_EQ(size, 12u);
             return rc;
         },
         GC_ERR_SUCCESS, "GCGetInfo - TL_INFO_CMD = TL_INFO_VERSION; piType = 0x", kUnchanged},
        {"GCGetInfo buffer one byte short", Stage::Initialised,
         [](Tree&) {
             INFO_DATATYPE type = 0;
             char buffer[16] = "untouched";
             // Without the ending zero this is 5, while 6 are needed. The text is refused as a
             // whole and not cut to fit.
             size_t size = strlen("tqAPI");
             GC_ERROR rc = GCGetInfo(TL_INFO_MODEL, &type, buffer, &size);
             EXPECT_STREQ(buffer, "untouched");
             return rc;
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer for error text too small.\n", kUnchanged},
        {"GCGetInfo buffer without a size", Stage::Initialised,
         [](Tree&) {
             // Without a size the call cannot know how much room the buffer has, so it copies
             // nothing and refuses.
             INFO_DATATYPE type = 0;
             char buffer[16];
             return GCGetInfo(TL_INFO_MODEL, &type, buffer, nullptr);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; invalid piSize for buffer.\n", kUnchanged},
        {"GCGetInfo with neither buffer nor size writes no line", Stage::Initialised,
         [](Tree&) {
             // Asking for nothing gets the same status as a buffer without a size, but this
             // refusal is silent.
             INFO_DATATYPE type = 0;
             return GCGetInfo(TL_INFO_MODEL, &type, nullptr, nullptr);
         },
         GC_ERR_INVALID_PARAMETER, kNoLine, kUnchanged},
        {"GCGetLastError text one byte short copies nothing", Stage::Initialised,
         [](Tree&) {
             // Overrides the marker set by build, so that the code has a known name. The row
             // expects this value at the end, which shows that the refusal itself is not stored.
             gentl::lib().last_error = GC_ERR_SUCCESS;
             GC_ERROR code = 1;
             char text[32] = "untouched";
             // The name has 14 characters and needs 15 bytes with its zero.
             size_t size = strlen("GC_ERR_SUCCESS");
             GC_ERROR rc = GCGetLastError(&code, text, &size);
             EXPECT_STREQ(text, "untouched");
             return rc;
         },
         GC_ERR_INVALID_BUFFER, "GCGetLastError.\n - Error; buffer too small.\n", GC_ERR_SUCCESS},
        {"GCGetLastError size query of a code without a name", Stage::Initialised,
         [](Tree&) {
             // This code has no name in the producer's list, so its text is empty.
             gentl::lib().last_error = GC_ERR_INVALID_BUFFER;
             GC_ERROR code = 0;
             // Any value but 1 would do; the answer is 1 because the empty text still needs its
             // ending zero.
             size_t size = 99;
             GC_ERROR rc = GCGetLastError(&code, nullptr, &size);
             EXPECT_EQ(code, GC_ERR_INVALID_BUFFER);
             EXPECT_EQ(size, 1u);
             return rc;
         },
         GC_ERR_SUCCESS, "GCGetLastError.\n\n", GC_ERR_INVALID_BUFFER},
        {"GCGetLastError without a code pointer writes no line", Stage::Initialised,
         [](Tree&) {
             size_t size = 0;
             return GCGetLastError(nullptr, nullptr, &size);
         },
         GC_ERR_INVALID_PARAMETER, kNoLine, kUnchanged},

        // System module.
        {"second TLOpen hands out the same handle", Stage::Tree,
         [](Tree& t) {
             // The call is refused, yet the output gets the handle that is already open.
             // TLOpenInterface differs: for an open interface it leaves the output alone.
             TL_HANDLE again = nullptr;
             GC_ERROR rc = TLOpen(&again);
             EXPECT_EQ(again, t.tl);
             return rc;
         },
         GC_ERR_RESOURCE_IN_USE, "TLOpen - System Interface has already been opened.\n", kUnchanged},
        {"TLOpen without an output", Stage::Initialised, [](Tree&) { return TLOpen(nullptr); }, GC_ERR_INVALID_HANDLE,
         "TLOpen - System module handle is null.\n", kUnchanged},
        {"TLClose of an interface handle", Stage::Tree, [](Tree& t) { return TLClose(t.usb3); }, GC_ERR_NOT_INITIALIZED,
         "TLClose - Error; Ivalid System Handle.\n", kUnchanged},
        {"TLGetInfo of an unknown command leaves the type", Stage::Tree,
         [](Tree& t) {
             // A marker, as an unknown command must leave the type untouched here.
             INFO_DATATYPE type = 77;
             size_t size = 0;
             GC_ERROR rc = TLGetInfo(t.tl, 8, &type, nullptr, &size);
             EXPECT_EQ(type, 77);
             return rc;
         },
         GC_ERR_NOT_IMPLEMENTED, "TLGetInfo - ERROR UNKNOWN TL_INFO_CMD", kUnchanged},
        {"TLGetInfo buffer too small", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             char buffer[8];
             // The size decides and not the array: the array has 8 bytes, but the call is told of
             // only 5.
             size_t size = 5;
             return TLGetInfo(t.tl, TL_INFO_TLTYPE, &type, buffer, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n", kUnchanged},
        {"TLGetInfo on the interface handle", Stage::Tree,
         [](Tree& t) {
             // The interface handle is live but of the wrong kind. TLClose calls the same mistake
             // "not initialized", while this call says "invalid handle".
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return TLGetInfo(t.usb3, TL_INFO_TLTYPE, &type, nullptr, &size);
         },
         GC_ERR_INVALID_HANDLE, "TLGetInfo - Error; Ivalid System Handle.\n", kUnchanged},
        {"TLGetNumInterfaces is 4", Stage::Tree,
         [](Tree& t) {
             // The number does not depend on the cameras: both are on USB3, and 4 interfaces are
             // reported.
             uint32_t n = 0;
             GC_ERROR rc = TLGetNumInterfaces(t.tl, &n);
             EXPECT_EQ(n, 4u);
             return rc;
         },
         GC_ERR_SUCCESS, "TLGetNumInterfaces - available interfaces : 4.\n", kUnchanged},
        {"TLUpdateInterfaceList reports a change", Stage::Tree,
         [](Tree& t) {
             // Nothing was added or removed since the tree was built, and the answer is still 1.
             // Callers cannot use it to skip reading the list again.
             bool8_t changed = 0;
             GC_ERROR rc = TLUpdateInterfaceList(t.tl, &changed, 0);
             EXPECT_EQ(changed, 1);
             return rc;
         },
         GC_ERR_SUCCESS, "TLUpdateInterfaceList\n", kUnchanged},
        {"TLGetInterfaceID index 4", Stage::Tree,
         [](Tree& t) {
             // With 4 interfaces the last index is 3, so this is the first one past the end.
             size_t size = 0;
             return TLGetInterfaceID(t.tl, 4, nullptr, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Unknown interface.\n", kUnchanged},
        {"TLGetInterfaceID sizes", Stage::Tree,
         [](Tree& t) {
             // Sizes include the ending zero: index 0 has an id of 4 letters and needs 5 bytes,
             // index 1 has 3 letters and needs 4.
             size_t iidc = 0, uvc = 0;
             EXPECT_EQ(TLGetInterfaceID(t.tl, 0, nullptr, &iidc), GC_ERR_SUCCESS);
             EXPECT_EQ(iidc, 5u);
             GC_ERROR rc = TLGetInterfaceID(t.tl, 1, nullptr, &uvc);
             EXPECT_EQ(uvc, 4u);
             return rc;
         },
         GC_ERR_SUCCESS, "TLGetInterfaceID\n", kUnchanged},
        {"TLGetInterfaceID buffer too small", Stage::Tree,
         [](Tree& t) {
             char id[8];
             size_t size = 4;
             return TLGetInterfaceID(t.tl, 2, id, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer for too small.\n", kUnchanged},
        {"TLGetInterfaceInfo of lower-case usb3: no display name", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             // Starts non-empty, so that the empty answer is seen to be written.
             char text[64] = "x";
             size_t size = sizeof text;
             GC_ERROR rc = TLGetInterfaceInfo(t.tl, "usb3", INTERFACE_INFO_DISPLAYNAME, &type, text, &size);
             EXPECT_STREQ(text, "");
             // The size is both input and output, so it is set again before the second query.
             size = sizeof text;
             // The id is answered with the spelling that was passed in, not with the interface's
             // own. This second call also writes the log text that the row looks for.
             EXPECT_EQ(TLGetInterfaceInfo(t.tl, "usb3", INTERFACE_INFO_ID, &type, text, &size), GC_ERR_SUCCESS);
             EXPECT_STREQ(text, "usb3");
             return rc;
         },
         GC_ERR_SUCCESS, "; sIfaceID = usb3; info = usb3\n", kUnchanged},
        {"TLGetInterfaceInfo of another command answers the empty text", Stage::Tree,
         [](Tree& t) {
             // Unlike IFGetInfo, this call does not refuse an unknown command: it succeeds with an
             // empty text, and the size of 1 is its zero.
             INFO_DATATYPE type = 0;
             size_t size = 0;
             GC_ERROR rc = TLGetInterfaceInfo(t.tl, "UVC", 9, &type, nullptr, &size);
             EXPECT_EQ(size, 1u);
             return rc;
         },
         GC_ERR_SUCCESS, "TLGetInterfaceInfo; sIfaceID = UVC; info = \n", kUnchanged},
        {"TLGetInterfaceInfo of an id without its zero in 256 bytes", Stage::Tree,
         [](Tree& t) {
             // The search for the ending zero stops after 256 bytes, so the id is refused instead
             // of being read on past its array.
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return TLGetInterfaceInfo(t.tl, unterminated, INTERFACE_INFO_ID, &type, nullptr, &size);
         },
         GC_ERR_INVALID_ID, " - Error; Ivalid sIfaceID.\n", kUnchanged},
        {"TLGetInterfaceInfo buffer too small", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             char text[4];
             size_t size = sizeof text;
             return TLGetInterfaceInfo(t.tl, "USB3", INTERFACE_INFO_DISPLAYNAME, &type, text, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer for error text too small.\n", kUnchanged},
        {"TLOpenInterface of lower-case usb3", Stage::Tree,
         [](Tree& t) {
             // Opening needs the exact spelling, although TLGetInterfaceInfo accepts the same
             // lower-case id.
             IF_HANDLE h = nullptr;
             return TLOpenInterface(t.tl, "usb3", &h);
         },
         GC_ERR_INVALID_ID, "TLOpenInterface  - Error; Ivalid sIfaceID.\n", kUnchanged},
        {"TLOpenInterface of an open interface leaves the output", Stage::Tree,
         [](Tree& t) {
             // Any address that is not a handle will do: it is only compared, to show that the
             // refusal did not write the output.
             IF_HANDLE h = &t;
             GC_ERROR rc = TLOpenInterface(t.tl, "USB3", &h);
             EXPECT_EQ(h, &t);
             return rc;
         },
         GC_ERR_RESOURCE_IN_USE, " - Error; Interface already opened.\n", kUnchanged},
        {"TLOpenInterface without an id", Stage::Tree,
         [](Tree& t) {
             IF_HANDLE h = nullptr;
             return TLOpenInterface(t.tl, nullptr, &h);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid sIfaceID.\n", kUnchanged},
        {"TLOpenInterface without an output", Stage::Tree,
         [](Tree& t) { return TLOpenInterface(t.tl, "UVC", nullptr); }, GC_ERR_INVALID_PARAMETER,
         " - Error; Ivalid IF_HANDLE.\n", kUnchanged},
        {"TLOpenInterface before TLOpen", Stage::Initialised,
         [](Tree& t) {
             // A real address that is no module, so the handle is refused as unknown and not
             // merely because it is null.
             IF_HANDLE h = nullptr;
             return TLOpenInterface(&t, "USB3", &h);
         },
         GC_ERR_INVALID_HANDLE, "TLOpenInterface  - Error; Ivalid System Handle.\n", kUnchanged},

        // Interface module.
        {"IFGetInfo display name", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             char text[64];
             size_t size = sizeof text;
             // The log line goes on with the buffer's address, which differs from run to run, so
             // the row looks only for the text before it.
             GC_ERROR rc = IFGetInfo(t.usb3, INTERFACE_INFO_DISPLAYNAME, &type, text, &size);
             EXPECT_STREQ(text, "USB3 interface technology");
             EXPECT_EQ(type, INFO_DATATYPE_STRING);
             return rc;
         },
         GC_ERR_SUCCESS, " - pBuffer = 0x", kUnchanged},
        {"IFGetInfo unknown command", Stage::Tree,
         [](Tree& t) {
             // A number outside the known commands is refused here, where TLGetInterfaceInfo would
             // answer an empty text.
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return IFGetInfo(t.usb3, 3, &type, nullptr, &size);
         },
         GC_ERR_NOT_IMPLEMENTED, "IFGetInfo  - Error; Unknown INTERFACE_INFO_CMD.\n", kUnchanged},
        {"IFGetInfo on the system handle", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return IFGetInfo(t.tl, 0, &type, nullptr, &size);
         },
         GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n", kUnchanged},
        {"IFGetNumDevices counts the listed devices", Stage::Tree,
         [](Tree& t) {
             // Both devices count, although only the mono one is open.
             uint32_t n = 0;
             GC_ERROR rc = IFGetNumDevices(t.usb3, &n);
             EXPECT_EQ(n, 2u);
             return rc;
         },
         GC_ERR_SUCCESS, "IFGetNumDevices - piNumDevices = 2.\n", kUnchanged},
        {"IFGetDeviceID past the listed devices", Stage::Tree,
         [](Tree& t) {
             // The refused call sets the size to 0; starting at 99 makes that visible.
             size_t size = 99;
             GC_ERROR rc = IFGetDeviceID(t.usb3, 2, nullptr, &size);
             EXPECT_EQ(size, 0u);
             return rc;
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid iIndex.\n", kUnchanged},
        {"IFGetDeviceID size and id", Stage::Tree,
         [mono](Tree& t) {
             size_t size = 0;
             // The usual pair of calls: the first asks for the size, the second copies into a
             // buffer with room to spare.
             EXPECT_EQ(IFGetDeviceID(t.usb3, 0, nullptr, &size), GC_ERR_SUCCESS);
             EXPECT_EQ(size, mono.size() + 1);
             char id[64];
             size = sizeof id;
             GC_ERROR rc = IFGetDeviceID(t.usb3, 0, id, &size);
             EXPECT_EQ(text_of(id), mono);
             return rc;
         },
         GC_ERR_SUCCESS, ", info = abc20050\n", kUnchanged},
        {"IFGetDeviceID buffer too small", Stage::Tree,
         [](Tree& t) {
             char id[8];
             // The id has 8 characters, so an 8-byte buffer lacks room for the ending zero.
             size_t size = sizeof id;
             return IFGetDeviceID(t.usb3, 0, id, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n", kUnchanged},
        {"IFGetDeviceInfo access status into 3 bytes", Stage::Tree,
         [mono](Tree& t) {
             INFO_DATATYPE type = 0;
             int64_t status = 0;
             // One byte less than the 4 that an INT32 needs, although the variable behind it is
             // larger.
             size_t size = 3;
             return IFGetDeviceInfo(t.usb3, mono.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &status, &size);
         },
         GC_ERR_INVALID_BUFFER, "IFGetDeviceInfo - Error, invalid buffer size\n", kUnchanged},
        // An INT32 answer: 4 bytes needed and written; a consumer's 8-byte buffer still gets the value in all 8.
        {"IFGetDeviceInfo access status size and value", Stage::Tree,
         [mono](Tree& t) {
             INFO_DATATYPE type = 0;
             size_t size = 0;
             EXPECT_EQ(IFGetDeviceInfo(t.usb3, mono.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, nullptr, &size),
                       GC_ERR_SUCCESS);
             EXPECT_EQ(size, 4u);
             EXPECT_EQ(type, INFO_DATATYPE_INT32);
             // The second element lies directly behind the 4 bytes offered and catches a write
             // that is too wide. The size passed on is the 4 from the query before.
             int32_t narrow[2] = {-5, -5};
             EXPECT_EQ(IFGetDeviceInfo(t.usb3, mono.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, narrow, &size),
                       GC_ERR_SUCCESS);
             EXPECT_EQ(narrow[0], 1);
             EXPECT_EQ(narrow[1], -5) << "nothing written past the 4 bytes";
             // All 64 bits have to be written. Had only the low 4 bytes been set to 1, the upper
             // half would keep the ones of -5 and the value would not be 1.
             int64_t wide = -5;
             size = sizeof wide;
             GC_ERROR rc = IFGetDeviceInfo(t.usb3, mono.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &wide, &size);
             EXPECT_EQ(wide, 1);
             return rc;
         },
         GC_ERR_SUCCESS, "iInfoCmd = DEVICE_INFO_ACCESS_STATUS, info = 1\n", kUnchanged},
        {"IFGetDeviceInfo command 6 writes no line", Stage::Tree,
         [mono](Tree& t) {
             // This call sets the type to 0 for an unknown command, unlike TLGetInfo, which leaves
             // it, and GCGetInfo, which stores the string type.
             INFO_DATATYPE type = 9;
             size_t size = 0;
             GC_ERROR rc = IFGetDeviceInfo(t.usb3, mono.c_str(), 6, &type, nullptr, &size);
             EXPECT_EQ(type, 0);
             return rc;
         },
         GC_ERR_NOT_IMPLEMENTED, kNoLine, kUnchanged},
        {"IFGetDeviceInfo of the upper-case id", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             size_t size = 0;
             // Ids are compared with their case, so the same letters in upper case name no device.
             return IFGetDeviceInfo(t.usb3, "ABC20050", DEVICE_INFO_ID, &type, nullptr, &size);
         },
         GC_ERR_INVALID_ID, " - Error; Ivalid Device ID.\n", kUnchanged},
        {"IFGetDeviceInfo of an id without its zero in 256 bytes", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             size_t size = 0;
             return IFGetDeviceInfo(t.usb3, unterminated, DEVICE_INFO_ID, &type, nullptr, &size);
         },
         GC_ERR_INVALID_ID, " - Error; Ivalid Device ID.\n", kUnchanged},
        {"IFGetDeviceInfo display name of a listed device", Stage::Tree,
         [colour](Tree& t) {
             INFO_DATATYPE type = 0;
             char text[128];
             size_t size = sizeof text;
             // The colour device is listed but not open, which is enough for its information. The
             // size in the log line is the 128 bytes offered and not the length of the text.
             GC_ERROR rc = IFGetDeviceInfo(t.usb3, colour.c_str(), DEVICE_INFO_DISPLAYNAME, &type, text, &size);
             EXPECT_STREQ(text, "Telqa GmbH. TQ-KD2C Color (de40051)");
             return rc;
         },
         GC_ERR_SUCCESS, ", pBUffer = Telqa GmbH. TQ-KD2C Color (de40051), piSize = 128\n", kUnchanged},
        {"IFGetDeviceInfo string into a small buffer", Stage::Tree,
         [colour](Tree& t) {
             INFO_DATATYPE type = 0;
             char text[4];
             size_t size = sizeof text;
             // A string that does not fit is an invalid buffer here, while IFGetDeviceID answers
             // an invalid parameter. The difference is part of what these rows fix.
             return IFGetDeviceInfo(t.usb3, colour.c_str(), DEVICE_INFO_VENDOR, &type, text, &size);
         },
         GC_ERR_INVALID_BUFFER, "IFGetDeviceInfo - Error, invalid buffer size\n", kUnchanged},
        {"IFOpenDevice with access flags 5", Stage::Tree,
         [colour](Tree& t) {
             DEV_HANDLE d = nullptr;
             // The colour device is not open yet, so a wrong access mode is the only thing in the
             // way. This refusal is stored as the last error, and the check reads it back.
             return IFOpenDevice(t.usb3, colour.c_str(), 5, &d);
         },
         GC_ERR_INVALID_PARAMETER, "IFOpenDevice  - Error; Ivalid access mode.\n", GC_ERR_INVALID_PARAMETER,
         [](Tree&) {
             GC_ERROR code = 0;
             // The text is not wanted, so a size query is enough to get the code.
             size_t size = 0;
             ASSERT_EQ(GCGetLastError(&code, nullptr, &size), GC_ERR_SUCCESS);
             EXPECT_EQ(code, GC_ERR_INVALID_PARAMETER);
         }},
        {"IFOpenDevice with negative access flags", Stage::Tree,
         [colour](Tree& t) {
             DEV_HANDLE d = nullptr;
             // The flags are signed, so a check of the upper limit alone would let this value
             // through.
             return IFOpenDevice(t.usb3, colour.c_str(), -1, &d);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid access mode.\n", GC_ERR_INVALID_PARAMETER},
        {"IFOpenDevice without an output", Stage::Tree,
         [colour](Tree& t) { return IFOpenDevice(t.usb3, colour.c_str(), DEVICE_ACCESS_CONTROL, nullptr); },
         GC_ERR_INVALID_HANDLE, " - Error; Ivalid Device Handle.\n", GC_ERR_INVALID_HANDLE},
        {"IFOpenDevice on a device handle", Stage::Tree,
         [colour](Tree& t) {
             DEV_HANDLE d = nullptr;
             return IFOpenDevice(t.dev, colour.c_str(), DEVICE_ACCESS_CONTROL, &d);
         },
         GC_ERR_INVALID_HANDLE, " - Error; Ivalid Interface Handle.\n", GC_ERR_INVALID_HANDLE},
        {"IFOpenDevice before GCInitLib", Stage::Closed,
         [](Tree&) {
             DEV_HANDLE d = nullptr;
             // The handle is null as well, but the answer is "not initialized": the state of the
             // library is checked before the handle.
             return IFOpenDevice(nullptr, "1", DEVICE_ACCESS_CONTROL, &d);
         },
         GC_ERR_NOT_INITIALIZED, " - Error; Library Interface not initiated.\n", GC_ERR_NOT_INITIALIZED},
        {"IFOpenDevice without an id", Stage::Tree,
         [](Tree& t) {
             DEV_HANDLE d = nullptr;
             // From here on the refusals of IFOpenDevice return their status without storing it. A
             // caller who reads only the last error would miss them.
             return IFOpenDevice(t.usb3, nullptr, DEVICE_ACCESS_CONTROL, &d);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid device ID.\n", kUnchanged},
        {"IFOpenDevice of the upper-case id", Stage::Tree,
         [](Tree& t) {
             DEV_HANDLE d = nullptr;
             return IFOpenDevice(t.usb3, "DE40051", DEVICE_ACCESS_CONTROL, &d);
         },
         GC_ERR_INVALID_ID, " - Error; Device was not found in currently selected interface.\n", kUnchanged},
        {"IFOpenDevice of an open device changes nothing", Stage::Tree,
         [mono](Tree& t) {
             DEV_HANDLE d = nullptr;
             // Building the tree has already opened this camera once, so the record of calls is
             // emptied first. The count of 0 below then speaks for this call alone.
             fake().clear_calls();
             GC_ERROR rc = IFOpenDevice(t.usb3, mono.c_str(), DEVICE_ACCESS_CONTROL, &d);
             EXPECT_EQ(d, nullptr);
             EXPECT_EQ(fake().count_calls("tqOpenDevice"), 0u);
             // A device that is refused because it is open must not be reset on the way: the
             // handle of its stream has to stay valid.
             EXPECT_EQ(gentl::GetModuleType(t.ds), gentl::kTypeStream) << "its stream stays";
             return rc;
         },
         GC_ERR_RESOURCE_IN_USE, " - Error; Device already opened.\n", kUnchanged},
        {"IFOpenDevice when the camera does not open", Stage::Tree,
         [colour](Tree& t) {
             // Scripted here and not before build, because build opens the mono camera through the
             // same function and would meet the failure itself. The camera's own code 56 appears
             // only in the log; the caller gets the general error.
             fake().script("tqOpenDevice", 56);
             DEV_HANDLE d = nullptr;
             GC_ERROR rc = IFOpenDevice(t.usb3, colour.c_str(), DEVICE_ACCESS_CONTROL, &d);
             EXPECT_EQ(d, nullptr);
             return rc;
         },
         GC_ERR_ERROR, "IFOpenDevice - tqOpenDevice failed with error 56.\n", kUnchanged},

        // Device module and data stream.
        {"DevGetNumDataStreams of a device that is not open", Stage::Tree,
         [](Tree& t) {
             uint32_t n = 7;
             // The handle is valid, as the device is listed, but the calls about streams need it
             // open. Hence "not initialized" and not "invalid handle".
             return DevGetNumDataStreams(t.listed, &n);
         },
         GC_ERR_NOT_INITIALIZED, "DevGetNumDataStreams  - Error; Device not initialized.\n", kUnchanged},
        {"DevGetNumDataStreams of an open device", Stage::Tree,
         [](Tree& t) {
             uint32_t n = 0;
             // The number tells how many streams the device has and not how many are free: its one
             // stream is already open here.
             GC_ERROR rc = DevGetNumDataStreams(t.dev, &n);
             EXPECT_EQ(n, 1u);
             return rc;
         },
         GC_ERR_SUCCESS, "DevGetNumDataStreams .\n", kUnchanged},
        {"DevGetNumDataStreams without a count", Stage::Tree,
         [](Tree& t) { return DevGetNumDataStreams(t.dev, nullptr); }, GC_ERR_INVALID_PARAMETER,
         " - Error; Ivalid pointer to data stream count.\n", kUnchanged},
        {"DevGetDataStreamID index 1", Stage::Tree,
         [](Tree& t) {
             size_t size = 0;
             return DevGetDataStreamID(t.dev, 1, nullptr, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid Stream iIndex.\n", kUnchanged},
        {"DevGetDataStreamID size and id", Stage::Tree,
         [](Tree& t) {
             size_t size = 0;
             EXPECT_EQ(DevGetDataStreamID(t.dev, 0, nullptr, &size), GC_ERR_SUCCESS);
             EXPECT_EQ(size, 8u);
             char id[8];
             // Passes on the 8 from the query, which is exactly the room in id: 7 characters and
             // the zero.
             GC_ERROR rc = DevGetDataStreamID(t.dev, 0, id, &size);
             EXPECT_STREQ(id, "Stream1");
             return rc;
         },
         GC_ERR_SUCCESS, "DevGetDataStreamID - iIndex = 00, sDataStreamID = Stream1, piSize = 8 \n.\n", kUnchanged},
        {"DevGetDataStreamID buffer of 7", Stage::Tree,
         [](Tree& t) {
             // Room for the characters but not for the ending zero, and the id is not cut to fit.
             char id[7];
             size_t size = sizeof id;
             return DevGetDataStreamID(t.dev, 0, id, &size);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; buffer too small.\n", kUnchanged},
        {"DevGetDataStreamID of a device that is not open", Stage::Tree,
         [](Tree& t) {
             size_t size = 0;
             return DevGetDataStreamID(t.listed, 0, nullptr, &size);
         },
         GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n", kUnchanged},
        {"DevOpenDataStream of lower-case stream1", Stage::Tree,
         [](Tree& t) {
             DS_HANDLE ds = nullptr;
             // Stream ids are compared with their case too. The spelling is judged before the open
             // stream is noticed, as the status is not "in use".
             return DevOpenDataStream(t.dev, "stream1", &ds);
         },
         GC_ERR_INVALID_ID, " - Error; Ivalid Stream ID.\n", kUnchanged},
        {"second DevOpenDataStream", Stage::Tree,
         [](Tree& t) {
             DS_HANDLE ds = nullptr;
             // A device has one stream, and a second open is refused instead of sharing the
             // handle.
             return DevOpenDataStream(t.dev, "Stream1", &ds);
         },
         GC_ERR_RESOURCE_IN_USE, " - Error; Stream already opened.\n", kUnchanged},
        {"DevOpenDataStream without an id", Stage::Tree,
         [](Tree& t) {
             DS_HANDLE ds = nullptr;
             return DevOpenDataStream(t.dev, nullptr, &ds);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameters.\n", kUnchanged},
        {"DevOpenDataStream on a device that is not open", Stage::Tree,
         [](Tree& t) {
             DS_HANDLE ds = nullptr;
             // The id is the right one, so the refusal comes from the device not being open.
             return DevOpenDataStream(t.listed, "Stream1", &ds);
         },
         GC_ERR_NOT_INITIALIZED, " - Error; Device not initialized.\n", kUnchanged},
        {"DevClose twice", Stage::Tree,
         [](Tree& t) {
             EXPECT_EQ(DevClose(t.dev), GC_ERR_SUCCESS);
             EXPECT_EQ(gentl::GetModuleType(t.ds), gentl::kTypeNone) << "the stream closed with its device";
             // This is why the second close can say "already closed": closing a device ends its
             // stream but keeps the record in the interface's list. The stream's handle is gone
             // for good.
             EXPECT_EQ(gentl::GetModuleType(t.dev), gentl::kTypeDevice) << "the record stays listed";
             return DevClose(t.dev);
         },
         GC_ERR_INVALID_HANDLE, "DevClose  - Error; Device already closed.\n", kUnchanged},
        {"DevGetInfo of a listed device that is not open", Stage::Tree,
         [colour](Tree& t) {
             INFO_DATATYPE type = 0;
             char id[64];
             size_t size = sizeof id;
             // Information is given for a device that is only listed, whereas the stream calls
             // above refuse it.
             GC_ERROR rc = DevGetInfo(t.listed, DEVICE_INFO_ID, &type, id, &size);
             EXPECT_EQ(text_of(id), colour);
             return rc;
         },
         GC_ERR_SUCCESS, "DevGetInfo \n", kUnchanged},
        {"DevGetInfo without a size", Stage::Tree,
         [](Tree& t) {
             INFO_DATATYPE type = 0;
             // Neither a buffer nor a size is given, so there is nowhere to put an answer.
             // GCGetInfo is silent in this case, while this call writes a line.
             return DevGetInfo(t.dev, DEVICE_INFO_ID, &type, nullptr, nullptr);
         },
         GC_ERR_INVALID_PARAMETER, " - Error; Ivalid input parameters.\n", kUnchanged},
        {"DSClose of a device handle", Stage::Tree, [](Tree& t) { return DSClose(t.dev); }, GC_ERR_INVALID_HANDLE,
         "DSClose  - Error; Ivalid Stream Handle.\n", kUnchanged},
        {"IFClose of a stream handle", Stage::Tree, [](Tree& t) { return IFClose(t.ds); }, GC_ERR_INVALID_HANDLE,
         "IFClose - Error; Ivalid Interface Handle.\n", kUnchanged},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built before the capture starts, so the lines of the set-up do not get into the log that
        // is compared.
        Tree tree = build(c.stage);
        // For this stage build returns before it sets the marker, so it is set here.
        if (c.stage == Stage::Closed) gentl::lib().last_error = kUnchanged;
        std::string log;
        GC_ERROR rc;
        {
            // The capture ends with this block. The checks come after it, so that their failure
            // messages reach the real error output.
            tqtest::CaptureStderr capture;
            rc = c.call(tree);
            log = capture.text();
        }
        EXPECT_EQ(rc, c.code);
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << "log: " << log;
        else
            EXPECT_EQ(log, "");
        // Read from the library's state directly, and before the row's own check, which may make
        // further calls.
        EXPECT_EQ(gentl::lib().last_error, c.last_error);
        if (c.check) c.check(tree);
        // The library is closed while the fake still has its cameras; only then is the fake
        // emptied, so the next row adds its own to a clean one.
        close_library();
        fake().reset();
    }
}

// Every log line is one write of at most 511 characters and its line end, however long the texts it carries.
TEST_F(GentlCalls, LongTextsAreCutAt511Characters) {
    TL_HANDLE tl = open_system();
    // The longest id that is accepted: 255 letters and the zero make 256 bytes. The line carries
    // it twice, as the id asked for and as the answer, so 510 letters and the labels exceed the
    // limit.
    std::string id(255, 'I');
    INFO_DATATYPE type = 0;
    char answer[256];
    size_t size = sizeof answer;
    tqtest::CaptureStderr capture;
    // The answer needs all 256 bytes of the buffer. The call still succeeds, because the limit
    // applies to the log line and not to the answer.
    EXPECT_EQ(TLGetInterfaceInfo(tl, id.c_str(), INTERFACE_INFO_ID, &type, answer, &size), GC_ERR_SUCCESS);
    const std::string log = capture.text();
    // 511 characters and the line end, which must survive the cut or the next line would run on
    // from this one.
    EXPECT_EQ(log.size(), 512u);
    // Searching backwards from position 0 finds the text only at the very start, so this shows
    // that the line was cut at its end.
    EXPECT_EQ(log.rfind("TLGetInterfaceInfo - INTERFACE_INFO_ID; sIfaceID = III", 0), 0u);
    EXPECT_EQ(log.back(), '\n');
}

} // namespace
} // namespace gentl_test
