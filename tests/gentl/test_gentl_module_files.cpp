// The four module description files as the ports serve them: a parser walks each one and finds exactly the
// registers the module maps serve and the features in their order, behind the common root every file carries.
#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gentl/gentl_fixture.h"

namespace gentl_test {
namespace {

// A node without a Name attribute keeps an empty name; its kind is the element's tag, such as
// "IntReg" or "Category".
struct Node {
    std::string kind, name;
    std::map<std::string, std::string> fields; // text of the direct children
};

// State shared by the three handlers below. depth is the number of elements open at that moment: 0
// before the root, 1 inside it, 2 inside a node and 3 inside one of the node's fields.
struct Walk {
    std::map<std::string, std::string> root; // the RegisterDescription's attributes
    std::vector<Node> nodes;                 // its children in file order
    int depth = 0;
    // The field being read and its characters so far. Both are set anew when a field opens and
    // moved into the node when it closes.
    std::string field, text;
};

// Sorts an opening tag by the depth it opens at: the root gives its attributes, a child of the
// root starts a new Node, and a child of that node starts a field. Anything deeper only raises the
// depth.
void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* w = static_cast<Walk*>(user);
    // Expat hands the attributes over as name, value, name, value and a closing null, hence the
    // step of two.
    if (w->depth == 0)
        for (int i = 0; attrs[i]; i += 2)
            w->root[attrs[i]] = attrs[i + 1];
    if (w->depth == 1) {
        // Only the Name attribute is kept; on_end later fills the fields of this node through
        // nodes.back().
        Node n;
        n.kind = name;
        for (int i = 0; attrs[i]; i += 2)
            if (std::string(attrs[i]) == "Name") n.name = attrs[i + 1];
        w->nodes.push_back(n);
    }
    if (w->depth == 2) {
        w->field = name;
        // Without this, the text of the previous field would run into this one, as on_text only
        // appends.
        w->text.clear();
    }
    // Raised after the three tests, so they see the depth outside the new element.
    ++w->depth;
}

// Lowers the depth first, so a closing tag sees the same number its opening tag saw, and 2 again
// means a field.
void XMLCALL on_end(void* user, const XML_Char*) {
    auto* w = static_cast<Walk*>(user);
    --w->depth;
    if (w->depth == 2) {
        // operator[] makes an empty entry the first time. Two children of the same tag with the
        // texts "A" and "B" leave "A" and then "A,B".
        std::string& f = w->nodes.back().fields[w->field];
        f += (f.empty() ? "" : ",") + w->text; // repeated children (pFeature, pSelected) gather in order
    }
}

// Expat may deliver one run of text in several pieces, and a piece has no terminator, so each is
// appended by its length. Text directly in a node is dropped at depth 2, text nested below a field
// at depth 4 or more.
void XMLCALL on_text(void* user, const XML_Char* s, int len) {
    auto* w = static_cast<Walk*>(user);
    if (w->depth == 3) w->text.append(s, static_cast<size_t>(len));
}

// One register the file must declare. The test turns it into a line of name, address, length and
// access and compares it with the same line built from the XML.
struct Register {
    const char* name;
    uint32_t address, length;
    const char* access;
};
// One feature the file must offer: kind is the XML tag of its node and display_name the text of
// its DisplayName child.
struct Feature {
    const char* name;
    const char* kind;
    const char* display_name;
};
// What one file must hold. port is both the name of its Port node and the pPort of its registers.
// The order of the registers is free, the order of the features is not.
struct ModuleFile {
    int resource;
    const char* port;
    std::vector<Register> registers;
    std::vector<Feature> features;
};

// The interface's addresses are byte offsets, each register starting where the one before ends:
// 0x4C plus 64 gives 0x8C, plus 32 gives 0xAC. The other three files number their registers one by
// one whatever their length. A register such as TLVendorName stands in both lists because its own
// node carries the display name; TLTypeReg is no feature, as the TLType node shows it.
const ModuleFile kFiles[] = {
    {gentl::kResourceSystemXml,
     "TLSystem",
     {{"TLTypeReg", 0x00, 4, "RO"},
      {"TLVendorName", 0x01, 32, "RO"},
      {"TLModelName", 0x02, 32, "RO"},
      {"TLID", 0x03, 64, "RO"},
      {"TLVersion", 0x04, 32, "RO"},
      {"TLPath", 0x05, 512, "RO"},
      {"GenTLVersionMajor", 0x06, 4, "RO"},
      {"GenTLVersionMinor", 0x07, 4, "RO"},
      {"InterfaceListUpdateReg", 0x08, 4, "WO"},
      {"InterfaceSelectorReg", 0x09, 4, "RW"},
      {"InterfaceID", 0x0A, 64, "RO"}},
     {{"TLType", "Enumeration", "TLType"},
      {"TLVendorName", "StringReg", "Vendor name"},
      {"TLModelName", "StringReg", "Model name"},
      {"TLID", "StringReg", "Unique ID"},
      {"TLVersion", "StringReg", "Version"},
      {"TLPath", "StringReg", "Path"},
      {"GenTLVersionMajor", "IntReg", "GenTL major version"},
      {"GenTLVersionMinor", "IntReg", "GenTL minor version"},
      {"InterfaceUpdateList", "Command", "Update interface list"},
      {"InterfaceSelector", "Integer", "Interface selector"},
      {"InterfaceID", "StringReg", "Interface ID"}}},
    {gentl::kResourceInterfaceXml,
     "TLInterface",
     {{"InterfaceID", 0x00, 64, "RO"},
      {"InterfaceTypeReg", 0x40, 4, "RO"},
      {"DeviceListUpdateReg", 0x44, 4, "WO"},
      {"DeviceSelectorReg", 0x48, 4, "RW"},
      {"DeviceID", 0x4C, 64, "RO"},
      {"DeviceVendorName", 0x8C, 32, "RO"},
      {"DeviceModelName", 0xAC, 32, "RO"},
      {"DeviceAccessReg", 0xCC, 4, "RO"},
      {"DeviceSelectorMaxReg", 0xD0, 4, "RW"}},
     {{"InterfaceID", "StringReg", "Interface ID"},
      {"InterfaceType", "Enumeration", "Interface type"},
      {"DeviceUpdateList", "Command", "Update device list"},
      {"DeviceSelector", "Integer", "Device selector"},
      {"DeviceID", "StringReg", "Device ID"},
      {"DeviceVendorName", "StringReg", "Device vendor"},
      {"DeviceModelName", "StringReg", "Model name"},
      {"DeviceAccessStatus", "Enumeration", "Access status"}}},
    {gentl::kResourceDeviceXml,
     "TLDevice",
     {{"DeviceID", 0x00, 64, "RO"},
      {"DeviceVendorName", 0x01, 32, "RO"},
      {"DeviceModelName", 0x02, 32, "RO"},
      {"DeviceType", 0x03, 64, "RO"},
      {"StreamSelectorReg", 0x04, 4, "RW"},
      {"StreamID", 0x05, 64, "RO"}},
     {{"DeviceType", "StringReg", "Device type"},
      {"DeviceID", "StringReg", "Device ID"},
      {"DeviceVendorName", "StringReg", "Device vendor"},
      {"DeviceModelName", "StringReg", "Model name"},
      {"StreamID", "StringReg", "Stream ID"},
      {"StreamSelector", "Integer", "Stream selector"}}},
    {gentl::kResourceStreamXml,
     "TLDataStream",
     {{"StreamID", 0x00, 64, "RO"},
      {"AnnouncedBufferCountReg", 0x01, 4, "RO"},
      {"AcqModeSelectorReg", 0x02, 4, "RO"},
      {"AnnouncedBufferMinimumReg", 0x03, 4, "RO"},
      {"StreamTypeReg", 0x04, 4, "RO"}},
     {{"StreamAnnouncedBufferCount", "Integer", "Announced buffers"},
      {"StreamAcquisitionModeSelector", "Enumeration", "Acquisition mode"},
      {"StreamAnnounceBufferMinimum", "Integer", "Required buffers"},
      {"StreamType", "Enumeration", "Stream type"},
      {"StreamID", "StringReg", "Stream ID"}}},
};

// Parses one complete document and returns what the handlers gathered. A parse error fails the
// test but does not end it, so the result may then hold only the part before the error.
Walk walk(const char* text, size_t size) {
    Walk w;
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The handlers write straight into the local Walk, which outlives the parser.
    XML_SetUserData(parser, &w);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    // The last argument marks the text as complete, so a document that stops before its root
    // closes is an error too.
    const XML_Status status = XML_Parse(parser, text, static_cast<int>(size), 1);
    // The error text and line come from the parser, so they are read before it is freed.
    EXPECT_EQ(status, XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                                     << XML_GetCurrentLineNumber(parser);
    XML_ParserFree(parser);
    return w;
}

TEST(ModuleFiles, EachFileDeclaresExactlyItsPortsRegistersAndFeatures) {
    // Holds the GUID pair of the first file, against which the later files are compared.
    std::string guids;
    for (const ModuleFile& f : kFiles) {
        SCOPED_TRACE(f.port);
        const auto* blob = static_cast<const char*>(::LoadResource(nullptr, f.resource));
        const size_t size = ::SizeofResource(nullptr, f.resource);
        // These two stop the test, since the lines below read at size - 2, which would wrap round
        // for a smaller unsigned size.
        ASSERT_NE(blob, nullptr);
        ASSERT_GT(size, 2u);
        // Served as the text, a NUL and a LF; the whole blob is what a port reads, and parses as it is.
        EXPECT_EQ(std::string(blob + size - 2, 2), std::string("\0\n", 2));
        // The first NUL is the one behind the text, so no NUL cuts the text short for a reader
        // that goes by strlen.
        EXPECT_EQ(strlen(blob), size - 2);
        const std::string text(blob, size - 2);
        // The closing tag has 22 characters, and CR and LF make 24.
        EXPECT_EQ(text.substr(text.size() - 24), "</RegisterDescription>\r\n");
        // Counts line feeds without a carriage return before them: "a\r\nb\n" would count one. The
        // test for i == 0 comes first so that nothing is read before the text.
        size_t lone_lf = 0;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++lone_lf;
        EXPECT_EQ(lone_lf, 0u) << "carriage return and line feed throughout";

        const Walk w = walk(blob, strlen(blob)); // the text up to its NUL, as a consumer hands it to a parser
        EXPECT_EQ(w.root.at("ModelName"), "tqCam");
        EXPECT_EQ(w.root.at("VendorName"), "Telqa");
        EXPECT_EQ(w.root.at("ToolTip"), "tqCam Camera Interface");
        EXPECT_EQ(w.root.at("StandardNameSpace"), "None");
        // Joined into one string to compare three attributes at once: "1", "1" and "1" give "111".
        EXPECT_EQ(w.root.at("SchemaMajorVersion") + w.root.at("SchemaMinorVersion") +
                      w.root.at("SchemaSubMinorVersion"),
                  "111");
        EXPECT_EQ(w.root.at("MajorVersion") + w.root.at("MinorVersion") + w.root.at("SubMinorVersion"), "107");
        EXPECT_EQ(w.root.at("xmlns"), "http://www.genicam.org/GenApi/Version_1_1");
        const std::string file_guids = w.root.at("ProductGuid") + " " + w.root.at("VersionGuid");
        if (guids.empty()) guids = file_guids;
        EXPECT_EQ(file_guids, guids) << "the same two GUIDs in every file";

        std::vector<std::string> registers, expected_registers, features, expected_features;
        size_t ports = 0;
        for (const Node& n : w.nodes) {
            // Adds 1 only for a Port node of the expected name; the sum must come to exactly one
            // below.
            if (n.kind == "Port") ports += n.name == f.port;
            if (n.kind == "IntReg" || n.kind == "StringReg") {
                // at() throws when a field is missing, so a register without an address, length or
                // access mode fails the test.
                registers.push_back(n.name + " " + n.fields.at("Address") + " " + n.fields.at("Length") + " " +
                                    n.fields.at("AccessMode"));
                EXPECT_EQ(n.fields.at("pPort"), f.port) << n.name;
            }
            // A display name is what makes a node a feature here, so a helper register that gained
            // one would show up as an extra feature.
            if (n.kind != "Category" && n.fields.count("DisplayName")) {
                features.push_back(n.name + " " + n.kind + " " + n.fields.at("DisplayName"));
                EXPECT_TRUE(n.fields.count("ToolTip") && n.fields.count("Description")) << n.name;
            }
        }
        for (const Register& r : f.registers) {
            char line[128];
            // The address is compared as text, so the file must write it with two upper-case
            // digits: the device selector is "DeviceSelectorReg 0x48 4 RW".
            snprintf(line, sizeof line, "%s 0x%02X %u %s", r.name, r.address, r.length, r.access);
            expected_registers.push_back(line);
        }
        for (const Feature& x : f.features)
            expected_features.push_back(std::string(x.name) + " " + x.kind + " " + x.display_name);
        // Sorting drops the order but keeps duplicates, so a register declared twice still fails.
        std::sort(registers.begin(), registers.end());
        std::sort(expected_registers.begin(), expected_registers.end());
        EXPECT_EQ(registers, expected_registers);
        EXPECT_EQ(features, expected_features) << "in file order";
        EXPECT_EQ(ports, 1u);
    }
}

TEST(ModuleFiles, SelectorsOfferExactlyTheValuesTheMapsServe) {
    const auto* blob = static_cast<const char*>(::LoadResource(nullptr, gentl::kResourceSystemXml));
    // The parser gets the length without the NUL and the LF, which are no part of the XML.
    const Walk w = walk(blob, ::SizeofResource(nullptr, gentl::kResourceSystemXml) - 2);
    for (const Node& n : w.nodes)
        if (n.name == "InterfaceSelector") {
            EXPECT_EQ(n.fields.at("Min"), "0") << "the selector starts at 0";
            EXPECT_EQ(n.fields.at("Max"), "3") << "USB3 is interface 3";
        }
    const auto* iface = static_cast<const char*>(::LoadResource(nullptr, gentl::kResourceInterfaceXml));
    const Walk wi = walk(iface, ::SizeofResource(nullptr, gentl::kResourceInterfaceXml) - 2);
    for (const Node& n : wi.nodes)
        if (n.name == "DeviceSelector") {
            EXPECT_EQ(n.fields.at("Min"), "0");
            // The limit is the name of a register, not a number, so it can follow the device list
            // as that changes.
            EXPECT_EQ(n.fields.at("pMax"), "DeviceSelectorMaxReg");
        }
    // A device has one stream: the selector offers no value past it, which the map would refuse.
    const auto* device = static_cast<const char*>(::LoadResource(nullptr, gentl::kResourceDeviceXml));
    const Walk wd = walk(device, ::SizeofResource(nullptr, gentl::kResourceDeviceXml) - 2);
    // Set in the loop, so that a file without the selector fails instead of passing unchecked.
    bool stream_selector = false;
    for (const Node& n : wd.nodes)
        if (n.name == "StreamSelector") {
            EXPECT_EQ(n.fields.at("Min"), "0");
            EXPECT_EQ(n.fields.at("Max"), "0");
            stream_selector = true;
        }
    EXPECT_TRUE(stream_selector);
}

// The size a module port announces is the stored file: its text and the NUL, LF behind it.
TEST_F(GentlTest, ModulePortsAnnounceTheStoredFileSize) {
    // Each module is opened from the one before it, which gives one open handle for each of the
    // four files.
    add(kMonoUsb3);
    QuietStderr quiet;
    TL_HANDLE tl = open_system();
    IF_HANDLE iface = open_interface(tl, "USB3");
    DEV_HANDLE dev = open_device(iface, kMonoUsb3);
    DS_HANDLE ds = open_stream(dev);
    const std::pair<void*, int> ports[] = {{tl, gentl::kResourceSystemXml},
                                           {iface, gentl::kResourceInterfaceXml},
                                           {dev, gentl::kResourceDeviceXml},
                                           {ds, gentl::kResourceStreamXml}};
    // Same order as ports, since one index runs through both.
    const char* const files[] = {"Brimcode_GenTL_System.xml", "brimcode_GenTL_Interface.xml",
                                 "brimcode_GenTL_Device.xml", "brimcode_GenTL_Stream.xml"};
    for (size_t i = 0; i < 4; ++i) {
        // Opened as binary, so that the length counts the carriage returns as they are stored.
        FILE* f = fopen((std::string(TQCAM_SOURCE_DIR) + "/resources/" + files[i]).c_str(), "rb");
        ASSERT_NE(f, nullptr) << files[i];
        fseek(f, 0, SEEK_END);
        const long file_size = ftell(f);
        fclose(f);
        char url[256];
        size_t size = sizeof url;
        ASSERT_EQ(GCGetPortURL(ports[i].first, url, &size), GC_ERR_SUCCESS);
        char expected[32];
        // The semicolon and question mark pin down the whole last number of the URL. A file of
        // 1000 bytes must give ";3EA?", which is 1002 in hexadecimal.
        snprintf(expected, sizeof expected, ";%lX?", file_size + 2);
        EXPECT_NE(std::string(url).find(expected), std::string::npos) << url;
    }
}

} // namespace
} // namespace gentl_test
