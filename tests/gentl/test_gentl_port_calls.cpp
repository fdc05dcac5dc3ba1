// Port calls on every kind of port: URLs and port information, description-file reads, the module register
// maps, and DevGetPort's search for the camera's section in synthetic description blobs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstring>
#include <regex>
#include <string>

#include "gentl/gentl_fixture.h"
#include "gentl/gentl_ports.h"
#include "support/capture_stderr.h"

namespace gentl_test {
namespace {

// Serves both as the model name the port reports and as the name in the section marker that
// DevGetPort looks for.
constexpr const char* kMonoName = "TQ-KDEV Mono";

// A description blob with a section per name, in order, and an end marker when asked.
std::string blob_of(std::initializer_list<std::pair<const char*, const char*>> sections, bool end_marker) {
    // The head puts the first section some way into the blob, so an address at the blob's start
    // would be wrong for it.
    std::string blob = "<?xml version=\"1.0\"?>\n<!-- head -->\n";
    for (const auto& [name, body] : sections)
        blob += std::string("<!--Camera model ") + name + "-->" + body;
    // Without the end marker the last section has nothing behind it but the NUL and the LF.
    if (end_marker) blob += "<!--End of file-->\n";
    // The explicit length is needed because a string built from the bare literal would stop at the
    // NUL and be empty.
    return blob + std::string("\0\n", 2);
}

// The helpers hide the size handling of the port calls and check the answer themselves, so a test
// line shows only the address and the value. The handles stay null until open_tree or the test
// itself opens them.
class Ports : public GentlTest {
  protected:
    // The tree every port test starts from: the mono camera open on "USB3" with its stream, and a description
    // blob with its section.
    void open_tree(const std::string& blob = blob_of({{"ABC", "<abc/>"}, {kMonoName, "<mono/>\n"}}, true)) {
        // The default blob lists another model first, so finding the mono camera's section means
        // passing over a foreign one.
        fake().set_resource(gentl::kResourceDeviceDescription, blob);
        camera_ = add(kMonoUsb3);
        QuietStderr quiet;
        tl_ = open_system();
        iface_ = open_interface(tl_, "USB3");
        dev_ = open_device(iface_, kMonoUsb3);
        ds_ = open_stream(dev_);
    }
    // Asks DevGetPort anew on each call; a failed call fails the test and returns null.
    PORT_HANDLE remote() {
        PORT_HANDLE port = nullptr;
        QuietStderr quiet;
        EXPECT_EQ(DevGetPort(dev_, &port), GC_ERR_SUCCESS);
        return port;
    }
    static std::string url_of(void* port) {
        // Zeroed, so a failed call returns an empty string and not stray bytes.
        char url[256] = {};
        size_t size = sizeof url;
        QuietStderr quiet;
        EXPECT_EQ(GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
        return url;
    }
    // A 32-bit register read through GCReadPort; `size` in and out.
    static uint32_t reg(void* port, uint64_t address, size_t* size = nullptr, uint32_t preset = 0xA5A5A5A5) {
        // The preset is an unlikely register value, so a call that reports success without writing
        // anything is noticed.
        uint32_t value = preset;
        size_t n = 4;
        QuietStderr quiet;
        // With a size from the caller the test can look at what the port stored there; otherwise a
        // private 4 is used.
        EXPECT_EQ(GCReadPort(port, address, &value, size ? size : &n), GC_ERR_SUCCESS);
        return value;
    }
    static std::string text(void* port, uint64_t address, size_t room = 64) {
        // Filled with a byte no expected text contains, so bytes the port did not write stand out.
        std::string out(room, '\x7F');
        size_t size = room;
        QuietStderr quiet;
        EXPECT_EQ(GCReadPort(port, address, out.data(), &size), GC_ERR_SUCCESS);
        // strnlen keeps the search inside the room even if the port wrote no terminator; the
        // result is then the whole buffer.
        return out.substr(0, strnlen(out.data(), room));
    }
    static void put(void* port, uint64_t address, int32_t value, GC_ERROR expected = GC_ERR_SUCCESS) {
        // Writes are always four bytes here, and negative values go through as their bit pattern.
        size_t size = 4;
        QuietStderr quiet;
        EXPECT_EQ(GCWritePort(port, address, &value, &size), expected) << address << " = " << value;
    }
    // A read that the port refuses: it answers `expected` and leaves the caller's bytes and size alone.
    static void refused_read(void* port, uint64_t address, size_t room, GC_ERROR expected) {
        // With a room of 0 the data pointer is still not null, so the port sees a buffer without
        // space and not a size query.
        std::string out(room, '\x7F');
        size_t size = room;
        QuietStderr quiet;
        EXPECT_EQ(GCReadPort(port, address, out.data(), &size), expected) << address;
        EXPECT_EQ(out, std::string(room, '\x7F')) << address;
        EXPECT_EQ(size, room) << address;
    }

    // The index of the mono camera in the fake; a camera added later has the next number, so
    // camera_ + 2 is the third one.
    size_t camera_ = 0;
    TL_HANDLE tl_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    DEV_HANDLE dev_ = nullptr;
    DS_HANDLE ds_ = nullptr;
};

// The four module ports and the remote port must follow one URL form, and the address and size in
// it must be good for a read.
TEST_F(Ports, EveryPortHasOneUrlNamingItsFileAddressAndSize) {
    open_tree();
    PORT_HANDLE port = remote();
    struct Case {
        void* handle;
        const char* file;
    } cases[] = {{tl_, "Brimcode_GenTL_System.xml"},
                 {iface_, "brimcode_GenTL_Interface.xml"},
                 {dev_, "brimcode_GenTL_Device.xml"},
                 {ds_, "brimcode_GenTL_Stream.xml"},
                 {port, "Telqa_gentl.xml"}};
    // Three groups are captured: file name, address and size. Both numbers are upper-case
    // hexadecimal without a 0x prefix, hence the base 16 below.
    const std::regex form("^local:([A-Za-z_]+\\.xml);([0-9A-F]+);([0-9A-F]+)\\?SchemaVersion=1\\.1\\.0$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string url = url_of(c.handle);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(url, m, form)) << url;
        EXPECT_EQ(m[1].str(), c.file);
        const uint64_t address = std::stoull(m[2].str(), nullptr, 16);
        const size_t size = std::stoull(m[3].str(), nullptr, 16);

        // A read at the URL's address with the URL's size gives the whole file; one byte on is a register.
        std::string file(size + 8, '\x7F');
        // Offers eight bytes more than the file has, so a size left as it came in and a write past
        // the end both show.
        size_t n = size + 8;
        QuietStderr quiet;
        ASSERT_EQ(GCReadPort(c.handle, address, file.data(), &n), GC_ERR_SUCCESS);
        EXPECT_EQ(n, size) << "the file's size, not the caller's";
        // The URL's address is a real pointer in this process, so the copy can be compared with
        // its source. The last two bytes are left out; in a module file they are the NUL and the
        // LF.
        EXPECT_EQ(memcmp(file.data(), reinterpret_cast<const char*>(static_cast<uintptr_t>(address)), size - 2), 0);
        EXPECT_EQ(file[size], '\x7F') << "nothing past the file";
        std::string after(16, '\x7F');
        n = after.size();
        // Only the exact start address serves the file; reading it in pieces from addresses
        // further on does not work.
        EXPECT_EQ(GCReadPort(c.handle, address + 1, after.data(), &n), GC_ERR_ERROR);
        EXPECT_EQ(after, std::string(16, '\x7F')) << "an address inside the file is no register";

        uint32_t count = 0;
        EXPECT_EQ(GCGetNumPortURLs(c.handle, &count), GC_ERR_SUCCESS);
        EXPECT_EQ(count, 1u);
    }
}

// The blob holds two sections, and the port must show only the one of its own camera, cut off
// before the end marker.
TEST_F(Ports, RemotePortServesItsCameraSectionOnly) {
    open_tree();
    PORT_HANDLE port = remote();
    // The section lies in the middle of the blob without a terminator, so it is read by xml_size
    // and not as a C string.
    auto* record = static_cast<gentl::PORT_Record*>(port);
    EXPECT_EQ(std::string(record->xml_text, record->xml_size), "<mono/>\n");
    std::string out(100, '\x7F');
    size_t size = out.size();
    EXPECT_EQ(GCReadPort(port, record->xml_address, out.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    // The text has eight bytes; the ninth still holds the filler, so no terminator was added.
    EXPECT_EQ(out.substr(0, 9), std::string("<mono/>\n\x7F", 9));

    PORT_HANDLE again = nullptr;
    EXPECT_EQ(DevGetPort(dev_, &again), GC_ERR_SUCCESS);
    // A second request gives the same handle and makes no second port.
    EXPECT_EQ(again, port);
    EXPECT_EQ(gentl::GetModuleType(port), gentl::kTypeRemotePort);

    // Its information: the device's texts and the remote port's fixed fields.
    struct Info {
        PORT_INFO_CMD command;
        const char* text;
    } infos[] = {{PORT_INFO_ID, "abc20050"},    {PORT_INFO_VENDOR, "Telqa GmbH"}, {PORT_INFO_MODEL, kMonoName},
                 {PORT_INFO_TLTYPE, "USB3"},    {PORT_INFO_MODULE, "Device"},     {PORT_INFO_VERSION, "1.0"},
                 {PORT_INFO_PORTNAME, "Device"}};
    for (const Info& i : infos) {
        char answer[64];
        size_t n = sizeof answer;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(GCGetPortInfo(port, i.command, &type, answer, &n), GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_STRING);
        EXPECT_STREQ(answer, i.text);
        // The length without the terminator is one byte short: "USB3" does not fit in 4 bytes and
        // needs 5.
        n = strlen(i.text);
        EXPECT_EQ(GCGetPortInfo(port, i.command, &type, answer, &n), GC_ERR_INVALID_BUFFER) << i.text;
    }
}

// Goes through the size queries, the short buffers and the refusals of the URL and information
// calls, whose error codes differ from one another.
TEST_F(Ports, UrlAndInfoCallsAnswerSizesAndRefusals) {
    open_tree();
    const std::string url = url_of(tl_);
    char text[256];
    size_t size = 0;
    EXPECT_EQ(GCGetPortURL(tl_, nullptr, &size), GC_ERR_SUCCESS);
    // The size query asks for two bytes more than the text, while the copy below already succeeds
    // with one more, for the terminator. With just the text's length it is refused.
    EXPECT_EQ(size, url.size() + 2);
    size = url.size();
    EXPECT_EQ(GCGetPortURL(tl_, text, &size), GC_ERR_INVALID_BUFFER);
    size = url.size() + 1;
    EXPECT_EQ(GCGetPortURL(tl_, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(text, url);
    EXPECT_EQ(GCGetPortURL(tl_, text, nullptr), GC_ERR_INVALID_PARAMETER);

    INFO_DATATYPE type = 0;
    // Cleared first, so that the value checked below comes from the next call.
    gentl::lib().last_error = 0;
    size = sizeof text;
    // Each port has a single URL, so index 0 is the only one and 1 is refused.
    EXPECT_EQ(GCGetPortURLInfo(tl_, 1, URL_INFO_URL, &type, text, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(gentl::lib().last_error, GC_ERR_INVALID_PARAMETER);
    // An unknown command gives another error than a wrong index.
    EXPECT_EQ(GCGetPortURLInfo(tl_, 0, 6, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCGetPortURLInfo(tl_, 0, URL_INFO_URL, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(text, url);
    // Indexed by the command; slot 0 is never read because the loop starts at 1. Command 4 expects
    // 0 and command 5 expects 7.
    const uint32_t versions[] = {0, 1, 1, 1, 0, 7};
    for (URL_INFO_CMD command = 1; command <= 5; ++command) {
        // Starts at -1, so an expected 0 is told apart from a value never written.
        int32_t value = -1;
        size = 4;
        EXPECT_EQ(GCGetPortURLInfo(ds_, 0, command, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
        EXPECT_EQ(value, static_cast<int32_t>(versions[command])) << command;
        size = 3;
        // A number that does not fit is a general error here, while a text that does not fit is an
        // invalid buffer.
        EXPECT_EQ(GCGetPortURLInfo(ds_, 0, command, &type, &value, &size), GC_ERR_ERROR);
    }

    // Booleans: a size query, and a data pointer without room.
    size = 99;
    EXPECT_EQ(GCGetPortInfo(iface_, PORT_INFO_LITTLE_ENDIAN, &type, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    EXPECT_EQ(size, 1u);
    // Neither of the two boolean values, so any write to it would show.
    bool8_t flag = 7;
    size = 0;
    EXPECT_EQ(GCGetPortInfo(iface_, PORT_INFO_LITTLE_ENDIAN, &type, &flag, &size), GC_ERR_ERROR);
    EXPECT_EQ(flag, 7);
    size = 1;
    EXPECT_EQ(GCGetPortInfo(iface_, PORT_INFO_ACCESS_WRITE, &type, &flag, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(flag, 1);
    // Here an unknown command is an invalid parameter, unlike in GCGetPortURLInfo above.
    EXPECT_EQ(GCGetPortInfo(iface_, 13, &type, &flag, &size), GC_ERR_INVALID_PARAMETER);

    // Handles without a port.
    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(text)}) {
        size = sizeof text;
        // One handle is null and the other points to a plain character buffer. The URL and
        // information calls say not implemented for both, the register calls say invalid handle.
        EXPECT_EQ(GCGetPortURL(handle, text, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(GCGetPortInfo(handle, PORT_INFO_ID, &type, text, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(GCReadPort(handle, 0, text, &size), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(GCWritePort(handle, 0, text, &size), GC_ERR_INVALID_HANDLE);
    }
    uint32_t count = 0;
    EXPECT_EQ(GCGetNumPortURLs(nullptr, &count), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(gentl::lib().last_error, GC_ERR_INVALID_HANDLE);
    // The stacked calls give this answer even for a null handle, so it does not depend on the
    // port.
    EXPECT_EQ(GCReadPortStacked(nullptr, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCWritePortStacked(nullptr, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(GCReadPort(tl_, 0, text, nullptr), GC_ERR_INVALID_PARAMETER);
}

// The remote port's registers reach the camera: the test reads and writes the width and then tries
// the sizes, pointers and addresses the port refuses.
TEST_F(Ports, RemotePortRegistersThroughGCReadPortAndGCWritePort) {
    open_tree();
    PORT_HANDLE port = remote();
    EXPECT_EQ(reg(port, 0x102100), 64u) << "\"width\"";
    put(port, 0x102100, 32);
    // Read from the fake camera and not through the port, which shows that the write arrived
    // there.
    EXPECT_EQ(param_int(camera_, "width"), 32);

    // The pattern must survive the refused reads below; it is also what the refused writes offer,
    // so the width would change if one got through.
    uint32_t value = 0xA5A5A5A5;
    size_t size = 3;
    EXPECT_EQ(GCReadPort(port, 0x102100, &value, &size), GC_ERR_INVALID_PARAMETER) << "shorter than the register";
    EXPECT_EQ(GCWritePort(port, 0x102100, &value, &size), GC_ERR_INVALID_PARAMETER);
    size = 4;
    EXPECT_EQ(GCReadPort(port, 0x102100, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCReadPort(port, 0x100000, &value, &size), GC_ERR_ERROR) << "outside the map";
    EXPECT_EQ(GCReadPort(port, 0x103100, &value, &size), GC_ERR_ERROR) << "write-only";
    // Being readable does not make an address writable; this one exists in the read map only.
    EXPECT_EQ(GCWritePort(port, 0x302100, &value, &size), GC_ERR_ERROR) << "served for reads only";
    EXPECT_EQ(value, 0xA5A5A5A5u);
    EXPECT_EQ(param_int(camera_, "width"), 32);
}

// Builds the tree by hand, because open_tree opens the device without naming an access mode.
TEST_F(Ports, ReadOnlyOpenRefusesRemoteWrites) {
    fake().set_resource(gentl::kResourceDeviceDescription, blob_of({{kMonoName, "<m/>"}}, false));
    camera_ = add(kMonoUsb3);
    QuietStderr quiet;
    tl_ = open_system();
    iface_ = open_interface(tl_, "USB3");
    dev_ = open_device(iface_, kMonoUsb3, DEVICE_ACCESS_READONLY);
    PORT_HANDLE port = remote();
    // Forgets the calls made while opening, so the empty list below speaks of the two writes
    // alone.
    fake().clear_calls();
    int32_t width = 16;
    size_t size = 4;
    EXPECT_EQ(GCWritePort(port, 0x102100, &width, &size), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(GCWritePort(port, 0x103000, &width, &size), GC_ERR_ACCESS_DENIED) << "cached registers too";
    EXPECT_TRUE(fake().calls().empty());
    // The cached register still has its starting value of 2 and not the 16 that was offered.
    EXPECT_EQ(static_cast<gentl::DEV_Record*>(dev_)->registers.acquisition_mode, 2);
    EXPECT_EQ(reg(port, 0x102100), 64u) << "reads still work";
}

// A remote selector takes only the entries its camera's section lists; one the section does not declare takes
// nothing. The refused write leaves the selector as it was.
TEST_F(Ports, RemoteSelectorsTakeTheEntriesTheirSectionLists) {
    // Gives two selectors lists of different length, one with a hexadecimal value, and leaves out
    // the colour matrix selector altogether.
    const char* section = "<Enumeration Name=\"DeviceTemperatureSelector\"><EnumEntry Name=\"Sensor\">"
                          "<Value>0</Value></EnumEntry><EnumEntry Name=\"Housing\"><Value>0x1</Value></EnumEntry>"
                          "</Enumeration><Enumeration Name=\"GainSelector\"><EnumEntry Name=\"All\"><Value>0</Value>"
                          "</EnumEntry></Enumeration>\n";
    open_tree(blob_of({{kMonoName, section}}, true));
    PORT_HANDLE port = remote();
    // Accepted because the entry "0x1" is read as the number 1.
    put(port, 0x101400, 1);
    // One past the last entry and a negative value are both refused, and the read below still
    // finds 1.
    for (int32_t past : {2, -1})
        put(port, 0x101400, past, GC_ERR_ERROR);
    EXPECT_EQ(reg(port, 0x101400), 1u);
    put(port, 0x105300, 0);
    // The value 1 was fine for the temperature selector but is not in this one's list, so each
    // selector is held to its own entries.
    put(port, 0x105300, 1, GC_ERR_ERROR);
    put(port, 0x108900, 3, GC_ERR_ERROR); // no colour matrix in this section
    EXPECT_EQ(static_cast<gentl::DEV_Record*>(dev_)->registers.ccm_selector, 0);
    put(port, 0x103000, 5); // a cached register that selects nothing keeps any value
}

// DevGetPort on synthetic blobs: which section a name gets, and the names that get none.
TEST_F(Ports, DevGetPortFindsTheSectionByItsWholeMarker) {
    // Too long a name even though the blob lists it, so the lookup fails on the length and not for
    // want of a section.
    const std::string long_name(256, 'L');
    struct Case {
        const char* what;
        std::string blob;
        std::string name;
        std::string section; // empty: not found
    } cases[] = {
        {"a prefix of a name listed first", blob_of({{"ABC", "<abc/>"}, {"AB", "<ab/>"}}, true), "AB", "<ab/>"},
        {"a longer name than any listed", blob_of({{"AB", "<ab/>"}}, true), "ABC", ""},
        {"the last section ends at the end marker", blob_of({{"X", "<x/>"}, {"Y", "<y/>\n"}}, true), "Y", "<y/>\n"},
        {"without an end marker, at the blob's end", blob_of({{"Y", "<y/>"}}, false), "Y", std::string("<y/>\0\n", 6)},
        {"a section ends at the next model marker", blob_of({{"X", "<x/>"}, {"Y", "<y/>"}}, true), "X", "<x/>"},
        {"an unknown name", blob_of({{"X", "<x/>"}}, true), "Z", ""},
        {"a name too long for the marker", blob_of({{long_name.c_str(), "<l/>"}}, true), long_name, ""},
        {"a marker cut at the blob's end", "<!--Camera model Y--", "Y", ""},
        {"an empty blob", "", "Y", ""},
    };
    // Each case builds its own fake, camera and library session, and closes the library at the
    // end, so no port or search result carries over to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's fake is already set up at this point; it is emptied and installed again
        // for the case's own camera and blob.
        fake().reset();
        fake().install();
        FakeCamera cam;
        cam.serial = kMonoUsb3;
        // The camera's device name is what the search compares with the markers.
        cam.device_name = c.name;
        fake().add_camera(cam);
        fake().set_resource(gentl::kResourceDeviceDescription, c.blob);
        QuietStderr quiet;
        TL_HANDLE tl = open_system();
        IF_HANDLE iface = open_interface(tl, "USB3");
        DEV_HANDLE dev = open_device(iface, kMonoUsb3);
        // Asks twice, since the second call must give the same section as the first, and a name
        // not found must fail again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            PORT_HANDLE port = nullptr;
            const GC_ERROR rc = DevGetPort(dev, &port);
            if (c.section.empty()) {
                EXPECT_EQ(rc, GC_ERR_ERROR);
                // A failed search leaves the caller's pointer as it was.
                EXPECT_EQ(port, nullptr);
                continue;
            }
            ASSERT_EQ(rc, GC_ERR_SUCCESS);
            auto* record = static_cast<gentl::PORT_Record*>(port);
            EXPECT_EQ(std::string(record->xml_text, record->xml_size), c.section);
        }
        close_library();
    }
}

// Goes from a handle of the wrong kind to a device that is only listed and ends with a closed
// library.
TEST_F(Ports, DevGetPortRefusals) {
    open_tree();
    PORT_HANDLE port = nullptr;
    gentl::lib().last_error = 0;
    // A valid handle of the wrong module kind counts as an invalid handle.
    EXPECT_EQ(DevGetPort(iface_, &port), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(gentl::lib().last_error, GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DevGetPort(dev_, nullptr), GC_ERR_INVALID_HANDLE);
    // A listed device that is not open.
    add(0xABC30050);
    // The new camera gets a record only when the interface updates its list, hence the update
    // before the search below.
    DEV_HANDLE listed = nullptr;
    {
        QuietStderr quiet;
        IFUpdateDeviceList(iface_, nullptr, 0);
    }
    for (gentl::DEV_Record* d : static_cast<gentl::IF_Record*>(iface_)->devices)
        if (d && d != dev_) listed = d;
    ASSERT_NE(listed, nullptr);
    // A device that is known but closed gets another error than a handle that is no device.
    EXPECT_EQ(DevGetPort(listed, &port), GC_ERR_NOT_INITIALIZED);
    // Its device-module port exists only while it is open.
    char url[256];
    size_t size = sizeof url;
    INFO_DATATYPE type = 0;
    {
        QuietStderr quiet;
        EXPECT_EQ(GCGetPortURL(listed, url, &size), GC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(GCGetPortInfo(listed, PORT_INFO_ID, &type, url, &size), GC_ERR_NOT_INITIALIZED);
        EXPECT_EQ(GCGetPortURLInfo(listed, 0, URL_INFO_URL, &type, url, &size), GC_ERR_NOT_INITIALIZED);
    }
    // The register read goes by the device's record, which exists from the listing on, while the
    // URL and information calls need the device open.
    EXPECT_EQ(text(listed, 0x00), id_of(0xABC30050)) << "its registers still answer";
    close_library();
    // Closing the library comes last, as the handles opened above are of no use after it.
    EXPECT_EQ(DevGetPort(dev_, &port), GC_ERR_NOT_INITIALIZED);
}

// The remote-device port of a closed device is a stale handle: every register, the cached ones and those the
// producer answers itself included, answers -1006 and nothing changes. Opened again, the device hands out the
// same port, which serves again; the record goes with the device's (the fixture checks the registry).
TEST_F(Ports, RemotePortOfAClosedDeviceIsStaleUntilItOpensAgain) {
    open_tree();
    PORT_HANDLE port = remote();
    {
        QuietStderr quiet;
        ASSERT_EQ(DevClose(dev_), GC_ERR_SUCCESS);
    }
    // The record is still there but no longer counts as a module, which is why the calls below
    // turn the handle down.
    EXPECT_EQ(gentl::GetModuleType(port), gentl::kTypeNone);
    auto* device = static_cast<gentl::DEV_Record*>(dev_);
    const auto* record = static_cast<gentl::PORT_Record*>(port);
    // A mix of camera registers, the cached acquisition mode at 0x103000 and the start of the
    // description section, since all must refuse before the address matters.
    const uint64_t addresses[] = {0x102100, 0x103000, 0x100800, 0x110900, 0x101700, record->xml_address};
    for (uint64_t address : addresses) {
        SCOPED_TRACE(address);
        uint32_t value = 5;
        size_t size = 4;
        // A fresh capture for each address, so the comparison below sees the messages of one read
        // and one write, in that order.
        tqtest::CaptureStderr capture;
        EXPECT_EQ(GCReadPort(port, address, &value, &size), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(GCWritePort(port, address, &value, &size), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(capture.text(), "GCReadPort  - ERROR: Invalid module type.\n"
                                  "GCWritePort  - ERROR: Invalid Module Handle.\n");
        EXPECT_EQ(value, 5u);
    }
    // The writes above offered 5, so the 2 shows that the refusal came before the cache was
    // touched.
    EXPECT_EQ(device->registers.acquisition_mode, 2) << "the cached register kept its value";
    char url[256];
    size_t size = sizeof url;
    INFO_DATATYPE type = 0;
    {
        QuietStderr quiet;
        EXPECT_EQ(GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, url, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(GCGetPortInfo(port, PORT_INFO_ID, &type, url, &size), GC_ERR_NOT_IMPLEMENTED);
        // The device is opened again through the same interface, which has stayed open all along.
        dev_ = open_device(iface_, kMonoUsb3);
    }
    // A handle the caller kept from before the close is valid again, without a new one taking its
    // place.
    EXPECT_EQ(remote(), port);
    EXPECT_EQ(gentl::GetModuleType(port), gentl::kTypeRemotePort);
    EXPECT_EQ(reg(port, 0x102100), 64u);
    EXPECT_EQ(reg(port, 0x103000), 2u);
}

// A blob mapped above 4 GiB: the URL shows every digit of its address.
const char* g_high_blob = nullptr;
// Counts the NUL and the LF with the text, as for a stored file.
size_t g_high_size = 0;
// The table the fake installed; the two functions below pass all other resources on to it.
const GentlBackend* g_fake_table = nullptr;
// These stand in for one resource only, the system's file. As plain functions they carry no state
// of their own, so the test sets the globals before it installs them.
size_t high_sizeof(HMODULE m, int id) {
    return id == gentl::kResourceSystemXml ? g_high_size : g_fake_table->SizeofResource(m, id);
}
const void* high_load(HMODULE m, int id) {
    return id == gentl::kResourceSystemXml ? g_high_blob : g_fake_table->LoadResource(m, id);
}

TEST_F(Ports, UrlShowsAnAddressAbove4GiBWhole) {
    const size_t page = 4096;
    // An address on a page boundary with more than 32 bits. Cut to 32 bits it would read 34560000,
    // which the URL below would show at once.
    void* want = reinterpret_cast<void*>(uintptr_t{0x7A1234560000});
    // The flag asks for exactly this address and fails if something is mapped there already, so no
    // existing mapping is replaced.
    void* mem = mmap(want, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    memcpy(mem, "<x/>\0\n", 6);
    g_high_blob = static_cast<const char*>(mem);
    g_high_size = 6;
    // Fetched before the swap, so the two functions find the fake's table and not the one that
    // calls them. The copy changes two entries and keeps the rest.
    g_fake_table = &gentl_backend();
    GentlBackend table = *g_fake_table;
    table.SizeofResource = high_sizeof;
    table.LoadResource = high_load;
    gentl_set_backend(&table);
    TL_HANDLE tl = nullptr;
    {
        QuietStderr quiet;
        tl = open_system();
    }
    EXPECT_EQ(url_of(tl), "local:Brimcode_GenTL_System.xml;7A1234560000;6?SchemaVersion=1.1.0");
    // Six bytes are read, but the helper stops at the NUL and returns the four of the text.
    EXPECT_EQ(text(tl, uintptr_t{0x7A1234560000}, 6), "<x/>");
    // The order matters: the library closes while its blob is still mapped, the fake's table comes
    // back while the local one still exists, and only then does the page go.
    close_library();
    fake().install();
    munmap(mem, page);
}

// Covers the texts, the interface selector with the ID that follows it, the size rules for numbers
// and the list update.
TEST_F(Ports, SystemPortRegisters) {
    open_tree();
    EXPECT_EQ(reg(tl_, 0x00), 0u) << "the system's type \"Mixed\" is none of the four";
    EXPECT_EQ(reg(tl_, 0x06), 1u);
    EXPECT_EQ(reg(tl_, 0x07), 2u);
    EXPECT_EQ(text(tl_, 0x01), "Telqa GmbH.");
    EXPECT_EQ(text(tl_, 0x02), "tqAPI");
    EXPECT_EQ(text(tl_, 0x04), "V4.01.16");
    const std::string path = gentl::library_path();
    EXPECT_EQ(text(tl_, 0x03, 512), path.substr(0, 64)) << "TLID holds 64 characters";
    EXPECT_EQ(text(tl_, 0x05, 512), path);
    // A room of 8 holds seven characters and the terminator.
    EXPECT_EQ(text(tl_, 0x03, 8), path.substr(0, 7)) << "a path longer than the room is cut and terminated";

    EXPECT_EQ(reg(tl_, 0x09), 0u);
    EXPECT_EQ(text(tl_, 0x0A), "IIDC");
    // The selector decides which interface the ID register at 0x0A describes: 0 gives "IIDC" and 3
    // gives "USB3".
    put(tl_, 0x09, 3);
    EXPECT_EQ(reg(tl_, 0x09), 3u);
    EXPECT_EQ(text(tl_, 0x0A), "USB3");
    // One past the last interface, and two negative values that must not pass as small numbers in
    // a signed comparison.
    for (int32_t outside : {4, -1, INT32_MIN})
        put(tl_, 0x09, outside, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(reg(tl_, 0x09), 3u) << "a selector past the four interfaces is refused";
    EXPECT_EQ(text(tl_, 0x0A), "USB3");
    put(tl_, 0x00, 7, GC_ERR_ERROR);
    EXPECT_EQ(reg(tl_, 0x00), 0u) << "read-only";

    // Number registers: a size query stores 4 only; a short buffer is refused.
    size_t size = 0;
    {
        QuietStderr quiet;
        EXPECT_EQ(GCReadPort(tl_, 0x06, nullptr, &size), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(size, 4u);
    refused_read(tl_, 0x06, 3, GC_ERR_INVALID_PARAMETER);
    // A text with no room at all is refused, while a text with too little room is cut.
    refused_read(tl_, 0x01, 0, GC_ERR_INVALID_PARAMETER);
    size = 16;
    // Sixteen goes in and four comes back; the interface port treats the same case differently.
    EXPECT_EQ(reg(tl_, 0x06, &size), 1u);
    EXPECT_EQ(size, 4u) << "the system map stores the size on every number read";
    // Addresses the map does not serve, and the write-only list update, have nothing to read.
    for (uint64_t address : {0x08ull, 0x0Bull, 0x40ull, 0xFFFFFFFFFFFFFFFFull})
        refused_read(tl_, address, 4, GC_ERR_ERROR);
    // A write without data is refused and changes nothing.
    size = 4;
    {
        QuietStderr quiet;
        EXPECT_EQ(GCWritePort(tl_, 0x09, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    }
    // Looks at the record itself, so the check does not rely on a port read.
    EXPECT_EQ(static_cast<gentl::TL_Record*>(tl_)->interface_selector, 3);
    // The list update runs the system's update.
    tqtest::CaptureStderr capture;
    int32_t one = 1;
    size = 4;
    EXPECT_EQ(GCWritePort(tl_, 0x08, &one, &size), GC_ERR_SUCCESS);
    // The update writes its own name to stderr, which shows that the register write reached it.
    EXPECT_NE(capture.text().find("TLUpdateInterfaceList\n"), std::string::npos);
}

// The device list grows from one to three and shrinks to two, and the selector, its maximum and
// the selected device's texts must keep in step.
TEST_F(Ports, InterfacePortRegisters) {
    open_tree();
    EXPECT_EQ(text(iface_, 0x00), "USB3");
    EXPECT_EQ(reg(iface_, 0x40), 3u);
    // The maximum is the last valid index, one less than the number of devices: one device gives
    // 0, three give 2 and two give 1.
    EXPECT_EQ(reg(iface_, 0xD0), 0u) << "one listed device";
    EXPECT_EQ(reg(iface_, 0xCC), 1u);
    put(iface_, 0xCC, 7, GC_ERR_ERROR);
    EXPECT_EQ(reg(iface_, 0xCC), 1u);
    // The list update register can be read here, unlike the system port's at 0x08.
    EXPECT_EQ(reg(iface_, 0x44), 1u);

    // Adding a camera to the fake is not enough; the interface learns of both only through the
    // update below.
    add(0xABC30050, "TQ-KDEV Second");
    add(0xABC40050, "TQ-KDEV Third");
    put(iface_, 0x44, 1); // the list update lists them
    EXPECT_EQ(reg(iface_, 0xD0), 2u);
    put(iface_, 0xD0, 9, GC_ERR_ERROR);
    EXPECT_EQ(reg(iface_, 0xD0), 2u) << "the maximum follows the list";
    for (int32_t selector = 0; selector <= 2; ++selector) {
        put(iface_, 0x48, selector);
        EXPECT_EQ(reg(iface_, 0x48), static_cast<uint32_t>(selector));
        // The ID register must give the same answer as the interface's own device lookup for that
        // index.
        EXPECT_EQ(text(iface_, 0x4C), device_id(iface_, static_cast<uint32_t>(selector)));
        EXPECT_EQ(text(iface_, 0x8C), "Telqa GmbH");
    }
    EXPECT_EQ(text(iface_, 0xAC, 32), static_cast<gentl::IF_Record*>(iface_)->devices[2]->model);
    for (int32_t outside : {3, -1, INT32_MIN})
        put(iface_, 0x48, outside, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(reg(iface_, 0x48), 2u) << "a selector past the list is refused";
    // The list gets shorter than the selector: the selected device's texts read empty, and are still written.
    fake().set_present(camera_ + 2, false);
    // The selector still stands at 2 while the last valid index is now 1, so it points past the
    // list.
    put(iface_, 0x44, 1);
    EXPECT_EQ(reg(iface_, 0xD0), 1u);
    for (uint64_t address : {0x4Cull, 0x8Cull, 0xACull})
        EXPECT_EQ(text(iface_, address), "") << "no device selected";
    EXPECT_EQ(reg(iface_, 0x40), 3u) << "the interface's own type";
    refused_read(iface_, 0x4C, 0, GC_ERR_INVALID_PARAMETER);
    // Two bytes are too few for a number register, whose answer would take four.
    refused_read(iface_, 0x40, 2, GC_ERR_INVALID_PARAMETER);
    refused_read(iface_, 0x50, 4, GC_ERR_ERROR);
    // Number registers store the size only on a size query.
    size_t size = 16;
    EXPECT_EQ(reg(iface_, 0x40, &size), 3u);
    // Still sixteen, where the system port would have stored four.
    EXPECT_EQ(size, 16u);
}

// Walks the device's map, then the stream's, and ends with the buffers, which take register calls
// but have no URL.
TEST_F(Ports, DeviceAndStreamPortRegisters) {
    open_tree();
    EXPECT_EQ(text(dev_, 0x00), "abc20050");
    EXPECT_EQ(text(dev_, 0x01), "Telqa GmbH");
    EXPECT_EQ(text(dev_, 0x02), kMonoName);
    EXPECT_EQ(text(dev_, 0x03), "USB3");
    EXPECT_EQ(reg(dev_, 0x04), 0u);
    EXPECT_EQ(text(dev_, 0x05), "Stream1");
    // A device has a single stream, so index 1 is already out of range.
    for (int32_t outside : {1, -1})
        put(dev_, 0x04, outside, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(reg(dev_, 0x04), 0u) << "no second stream";
    EXPECT_EQ(text(dev_, 0x05), "Stream1");
    // The address exists but is read-only, and gives the same general error as an unknown address.
    put(dev_, 0x05, 0, GC_ERR_ERROR);
    refused_read(dev_, 0x06, 64, GC_ERR_ERROR);

    EXPECT_EQ(text(ds_, 0x00), "Stream1");
    EXPECT_EQ(reg(ds_, 0x01), 0u) << "no buffers announced";
    EXPECT_EQ(reg(ds_, 0x03), 1u);
    EXPECT_EQ(reg(ds_, 0x04), 3u) << "USB3";
    size_t size = 0;
    uint32_t value = 0xA5A5A5A5;
    {
        QuietStderr quiet;
        EXPECT_EQ(GCReadPort(ds_, 0x02, nullptr, &size), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(size, 4u) << "a size query of the acquisition-mode selector";
    size = 4;
    // The value is checked with a size of the test's own, which is four as for the other numbers.
    EXPECT_EQ(reg(ds_, 0x02, &size), 0u);
    put(ds_, 0x03, 9, GC_ERR_ERROR);
    EXPECT_EQ(reg(ds_, 0x03), 1u) << "read-only";
    refused_read(ds_, 0x05, 4, GC_ERR_ERROR);

    // The announced count comes from the stream's own information; buffers answer a bare zero.
    BUFFER_HANDLE buffers[2] = {};
    {
        // The count read 0 before this, so the 2 below comes from these two announcements.
        QuietStderr quiet;
        for (BUFFER_HANDLE& b : buffers)
            ASSERT_EQ(DSAllocAndAnnounceBuffer(ds_, 64, nullptr, &b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(reg(ds_, 0x01), 2u);
    size = 8;
    // A buffer gives 0 at the very address where the stream gives its count, and it stores the
    // size: eight goes in and four comes back.
    EXPECT_EQ(reg(buffers[0], 0x01, &size), 0u);
    EXPECT_EQ(size, 4u);
    refused_read(buffers[0], 0x01, 3, GC_ERR_INVALID_PARAMETER);
    size = 4;
    {
        QuietStderr quiet;
        // The value offered is the untouched pattern from above, and the size stays as it was
        // passed.
        EXPECT_EQ(GCWritePort(buffers[1], 0x01, &value, &size), GC_ERR_ERROR) << "a buffer keeps nothing written";
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(GCGetPortURL(buffers[1], nullptr, &size), GC_ERR_NOT_IMPLEMENTED);
    }
}

} // namespace
} // namespace gentl_test
