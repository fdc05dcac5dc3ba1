// Parameter framework without a camera: name splitting, decoders, formatters, ranged reads, handle-less writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "api/tq_param.h"
#include "tqcam/kv.h"
#include "tqcam/tq.h"

namespace {

// The suffix keeps its colon, and a name without one gets ":value", so later code can compare
// suffixes without a special case for a bare name.
TEST(ParamFramework, NameSplitsAtTheFirstColon) {
    struct Case {
        std::string full, name, suffix;
        int rc;
    };
    // The length limits are tried on both sides: a name of 1023 letters passes and one of 1024 is
    // an unknown parameter. With its colon the last suffix is 1024 characters long, and that is a
    // suffix error instead.
    const Case cases[] = {
        {"exposure", "exposure", ":value", 0},
        {"exposure:value", "exposure", ":value", 0},
        {"gain:min:x", "gain", ":min:x", 0},
        {":max", "", ":max", 0},
        {std::string(1023, 'a'), std::string(1023, 'a'), ":value", 0},
        {std::string(1024, 'a'), "", "", TQ_ERR_UNKNOWN_PARAM},
        {"gain:" + std::string(1023, 's'), "gain", "", TQ_ERR_SUFFIX},
    };
    for (const Case& c : cases) {
        char suffix[kParamNameBytes], name[kParamNameBytes];
        // The suffix buffer comes before the name buffer. Both have the same type, so the compiler
        // would not notice a swap.
        const int rc = ParseParameter(c.full.c_str(), suffix, name);
        EXPECT_EQ(rc, c.rc) << c.full.substr(0, 40);
        // After a refusal the buffers are not compared, so the name and suffix in the failing rows
        // are not checked.
        if (rc == 0) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(suffix, c.suffix);
        }
    }
}

TEST(ParamFramework, DecodersTakeEachTypeAndRefuseWhatNoIntHolds) {
    // Floats become ints by dropping the fraction, so 2.75 gives 2 and -2.75 gives -2. NaN,
    // infinity and 3e9, which is above 2147483647, have no int value and must be refused there,
    // yet pass as floats.
    const int i1000 = 1000, iminus = -1;
    const float f25 = 2.75f, fneg = -2.75f, fnan = NAN, fbig = 3e9f, finf = INFINITY;
    struct Case {
        const void* value;
        uint32_t size;
        int type;
        int int_rc, int_value;
        int float_rc;
        float float_value;
    };
    // Each row is decoded both as int and as float, with a result code for each. Types 0, 1 and 2
    // are read as int, float and text; 3 is refused. An int must be given with exactly 4 bytes
    // here, neither 2 nor 8, while text may have any size but 0.
    const Case cases[] = {
        {&i1000, 4, 0, 0, 1000, 0, 1000.0f},
        {&iminus, 4, 0, 0, -1, 0, -1.0f}, // the int keeps its sign as a float
        {&i1000, 8, 0, TQ_ERR_SIZE, 0, TQ_ERR_SIZE, 0},
        {&i1000, 2, 0, TQ_ERR_SIZE, 0, TQ_ERR_SIZE, 0},
        {&f25, 4, 1, 0, 2, 0, 2.75f},
        {&fneg, 4, 1, 0, -2, 0, -2.75f},
        {&fnan, 4, 1, TQ_ERR_VALUE, 0, 0, NAN},
        {&finf, 4, 1, TQ_ERR_VALUE, 0, 0, INFINITY},
        {&fbig, 4, 1, TQ_ERR_VALUE, 0, 0, 3e9f},
        {"1000", 5, 2, 0, 1000, 0, 1000.0f},
        {"1000", 2, 2, 0, 10, 0, 10.0f}, // at most size bytes are read, no NUL needed
        {"abc", 4, 2, TQ_ERR_VALUE, 0, TQ_ERR_VALUE, 0},
        {"nan", 4, 2, TQ_ERR_VALUE, 0, 0, NAN},
        {"99999999999", 12, 2, TQ_ERR_VALUE, 0, 0, 99999999999.0f},
        {"-2147483648", 12, 2, 0, INT32_MIN, 0, -2147483648.0f},
        {"1000", 0, 2, TQ_ERR_SIZE, 0, TQ_ERR_SIZE, 0},
        {&i1000, 4, 3, TQ_ERR_TYPE, 0, TQ_ERR_TYPE, 0},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        // Set afresh for each case, so a value left by the row before cannot pass for this one's
        // result.
        int iv = 0;
        EXPECT_EQ(ParseParamInt(c.value, c.size, c.type, &iv), c.int_rc);
        if (c.int_rc == 0) {
            EXPECT_EQ(iv, c.int_value);
        }
        float fv = 0;
        EXPECT_EQ(ParseParamFloat(c.value, c.size, c.type, &fv), c.float_rc);
        if (c.float_rc == 0) {
            // NaN is unequal to itself, so an equality check would fail even on the right result.
            if (std::isnan(c.float_value))
                EXPECT_TRUE(std::isnan(fv));
            else
                EXPECT_FLOAT_EQ(fv, c.float_value);
        }
    }
}

// A null buffer asks for the size and type. The string query reports 1024 for the one-letter "x":
// a fixed size, not the length of the text.
TEST(ParamFramework, SizeQueriesReportSizeAndTypeWhateverTypeWasAsked) {
    struct Case {
        // The lambdas capture nothing, so they convert to this plain function pointer and
        // formatters with different extra arguments fit in one table.
        int (*query)(uint32_t*, TQ_PRM_TYPE*);
        uint32_t size;
        TQ_PRM_TYPE type;
    };
    const Case cases[] = {
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoInt(nullptr, s, t, 5); }, 4, TQ_PRM_INT},
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoIntHex(nullptr, s, t, 5); }, 4, TQ_PRM_INT},
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoIntVersion(nullptr, s, t, 5, false); }, 64,
         TQ_PRM_STRING},
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetKBFw(nullptr, s, t, 5); }, 64, TQ_PRM_STRING},
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoFloat(nullptr, s, t, 5); }, 4, TQ_PRM_FLOAT},
        {[](uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoString(nullptr, s, t, "x"); }, 1024, TQ_PRM_STRING},
    };
    for (const Case& c : cases) {
        // 77 and 9 match no expected answer, so a query that leaves either output untouched fails.
        uint32_t size = 77;
        TQ_PRM_TYPE type = static_cast<TQ_PRM_TYPE>(9);
        EXPECT_EQ(c.query(&size, &type), 0);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(type, c.type);
    }
}

// Reads a formatter's string output into a buffer of `bytes`.
struct Text {
    // The result of one formatter call: its code, the text (empty when the call failed) and the
    // size as the formatter left it.
    int rc;
    std::string text;
    uint32_t size;
};
// The formatter is told the buffer has this many bytes, whatever its real size, which lets a test
// try an exact or short fit. The count must not exceed the 128 bytes of buf.
template <typename F> Text as_string(F format, uint32_t bytes) {
    char buf[128];
    // With the buffer full of Zs, a formatter that left out its NUL would return text that runs on
    // into them and fails the comparison.
    memset(buf, 'Z', sizeof buf);
    uint32_t size = bytes;
    TQ_PRM_TYPE type = TQ_PRM_STRING;
    const int rc = format(buf, &size, &type);
    return {rc, rc == 0 ? std::string(buf) : std::string(), size};
}

TEST(ParamFramework, FormattersWriteEachTypeAndEndStringsWithANul) {
    const auto hex = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoIntHex(b, s, t, 0x13370059); };
    const auto ver = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) {
        return tqGetParamInfoIntVersion(b, s, t, 0x04010010, false);
    };
    const auto verhex = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) {
        return tqGetParamInfoIntVersion(b, s, t, 0x04010A1F, true);
    };
    // A short value is padded to eight digits, so 0xAB01 reads "0000AB01".
    const auto kbfw = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) { return tqGetKBFw(b, s, t, 0xAB01); };
    const auto num = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoInt(b, s, t, -42); };
    const auto flt = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoFloat(b, s, t, 1.5f); };
    const auto str = [](void* b, uint32_t* s, TQ_PRM_TYPE* t) { return tqGetParamInfoString(b, s, t, "KF9P"); };

    EXPECT_EQ(as_string(hex, 64).text, "13370059");
    EXPECT_EQ(as_string(ver, 64).text, "4.01.00.16");
    EXPECT_EQ(as_string(verhex, 64).text, "4.01.0a.1f");
    EXPECT_EQ(as_string(kbfw, 64).text, "0000AB01");
    EXPECT_EQ(as_string(num, 64).text, "-42");
    EXPECT_EQ(as_string(flt, 64).text, "1.500000");
    // Five bytes hold the four characters and the NUL. The size that comes back is 4, the length
    // without the NUL.
    const Text fits = as_string(str, 5);
    EXPECT_EQ(fits.rc, 0);
    EXPECT_EQ(fits.text, "KF9P");
    EXPECT_EQ(fits.size, 4u);
    // As long as the buffer: no room for the NUL.
    const Text exact = as_string(str, 4);
    EXPECT_EQ(exact.rc, TQ_ERR_SIZE);
    EXPECT_EQ(exact.size, 5u) << "the string formatter reports the size it needs";
    // "-42" is three characters, so three bytes leave no room for the NUL.
    const Text small = as_string(num, 3);
    EXPECT_EQ(small.rc, TQ_ERR_SIZE);
    EXPECT_EQ(small.size, 3u) << "number formatters leave the size";
}

TEST(ParamFramework, NumbersNeedFourBytesAndAKnownType) {
    int32_t i = 0;
    float f = 0;
    uint32_t size = 4;
    TQ_PRM_TYPE type = TQ_PRM_INT;
    // The caller's type decides what is written: a float asked for as an int loses its fraction,
    // so -2.9 gives -2, not -3.
    ASSERT_EQ(tqGetParamInfoFloat(&i, &size, &type, -2.9f), 0);
    EXPECT_EQ(i, -2);
    type = TQ_PRM_FLOAT;
    ASSERT_EQ(tqGetParamInfoInt(&f, &size, &type, -1), 0);
    EXPECT_FLOAT_EQ(f, -1.0f);
    // Type is still float here. The plain formatter turned -1 into -1.0, but the hex one takes the
    // same bits as unsigned, which gives 4294967295.
    ASSERT_EQ(tqGetParamInfoIntHex(&f, &size, &type, -1), 0);
    EXPECT_FLOAT_EQ(f, 4294967295.0f) << "a serial is a word";
    size = 2;
    type = TQ_PRM_INT;
    EXPECT_EQ(tqGetParamInfoInt(&i, &size, &type, 7), TQ_ERR_SIZE);
    // The size is made valid again so that the unknown type is the one thing wrong with the next
    // call.
    size = 4;
    type = static_cast<TQ_PRM_TYPE>(3);
    EXPECT_EQ(tqGetParamInfoInt(&i, &size, &type, 7), TQ_ERR_TYPE);
    type = TQ_PRM_INT;
    EXPECT_EQ(tqGetParamInfoString(&i, &size, &type, "x"), TQ_ERR_TYPE);
    type = TQ_PRM_INT;
    // The same call succeeded with -2.9 above, so it is the value that is refused: NaN has no int
    // to convert to.
    EXPECT_EQ(tqGetParamInfoFloat(&i, &size, &type, NAN), TQ_ERR_VALUE);
}

TEST(ParamFramework, RangedReadsPickBySuffix) {
    struct Case {
        const char* suffix;
        int rc, value;
    };
    // The last four arguments of the ranged reads are value, minimum, maximum and increment, here
    // 5, 1, 9 and 2. The suffix is matched as a whole, so ":min:x" is an error and not a minimum.
    for (const Case& c : {Case{":value", 0, 5}, Case{":min", 0, 1}, Case{":max", 0, 9}, Case{":inc", 0, 2},
                          Case{":min:x", TQ_ERR_SUFFIX, 0}, Case{":direct_update", TQ_ERR_SUFFIX, 0}}) {
        int v = -1;
        uint32_t size = 4;
        TQ_PRM_TYPE type = TQ_PRM_INT;
        EXPECT_EQ(GetInfoInt(c.suffix, &v, &size, &type, 5, 1, 9, 2), c.rc) << c.suffix;
        if (!c.rc) {
            EXPECT_EQ(v, c.value);
        }
        // The float reader gets the same numbers and must pick the same one, or refuse with the
        // same code.
        float f = -1;
        type = TQ_PRM_FLOAT;
        EXPECT_EQ(GetInfoFloat(c.suffix, &f, &size, &type, 5, 1, 9, 2), c.rc) << c.suffix;
        if (!c.rc) {
            EXPECT_FLOAT_EQ(f, static_cast<float>(c.value));
        }
    }
}

TEST(ParamFramework, HandleLessWritesNeedNoCamera) {
    // The trace level is shared by the whole program, so it is saved here and put back below. The
    // checks in between are EXPECTs, which let the test run on to the restore even when one fails.
    const uint8_t level = TraceLevel.load();
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "debug_level", 5), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "debug_level", -1), TQ_ERR_VALUE) << "would silence every line";
    EXPECT_EQ(tqSetParamInt(nullptr, "debug_level", 4), 0);
    EXPECT_EQ(TraceLevel.load(), 4);
    // The text form goes through the same setting; its 2 bytes are the digit and the NUL.
    EXPECT_EQ(tqSetParamString(nullptr, "debug_level", "2", 2), 0);
    EXPECT_EQ(TraceLevel.load(), 2);
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "debug_level", 0), 0);
    EXPECT_EQ(TraceLevel.load(), 0);
    TraceLevel.store(level);
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "auto_bandwidth_calculation", 2), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "auto_bandwidth_calculation", 0), 0);
    EXPECT_EQ(auto_bandwidth_calculation.load(), 0);
    // Leaves the shared switch on for the code that runs after this test.
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "auto_bandwidth_calculation", 1), 0);
    // With a suffix the name is no handle-less write: without a camera the handle decides.
    EXPECT_EQ(tqSetParamInt(KV_NO_DEVICE, "debug_level:value", 0), KV_ERR_INVALID_HANDLE);
}

TEST(ParamFramework, WriteAndReadSkeletonsCheckArgumentsFirst) {
    const int v = 1;
    // The handle is null in all these writes, so an error other than KV_ERR_INVALID_HANDLE shows
    // that the argument was checked before the handle. The plain "exposure" call with good
    // arguments is the one that gets as far as the handle.
    EXPECT_EQ(tqSetParam(nullptr, nullptr, &v, 4, TQ_PRM_INT), TQ_ERR_UNKNOWN_PARAM);
    EXPECT_EQ(tqSetParam(nullptr, "exposure", nullptr, 4, TQ_PRM_INT), TQ_ERR_VALUE);
    EXPECT_EQ(tqSetParam(nullptr, "exposure", &v, 4, static_cast<TQ_PRM_TYPE>(3)), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetParam(nullptr, "exposure", &v, 0, TQ_PRM_INT), KV_ERR_INVALID_ARG);
    EXPECT_EQ(tqSetParam(nullptr, "width:direct_update", &v, 4, TQ_PRM_INT), TQ_ERR_SUFFIX);
    EXPECT_EQ(tqSetParam(nullptr, "exposure", &v, 4, TQ_PRM_INT), KV_ERR_INVALID_HANDLE);
    const std::string long_name(1024, 'n');
    EXPECT_EQ(tqSetParam(nullptr, long_name.c_str(), &v, 4, TQ_PRM_INT), TQ_ERR_UNKNOWN_PARAM);
    uint32_t size = 4;
    TQ_PRM_TYPE type = TQ_PRM_INT;
    int out = 0;
    EXPECT_EQ(tqGetParam(nullptr, nullptr, &out, &size, &type), TQ_ERR_UNKNOWN_PARAM);
    EXPECT_EQ(tqGetParam(nullptr, long_name.c_str(), &out, &size, &type), TQ_ERR_UNKNOWN_PARAM);
    EXPECT_EQ(tqGetParam(KV_NO_DEVICE, "exposure", &out, &size, &type), KV_ERR_INVALID_HANDLE);
    // Writing debug_level works without a camera, but reading it does not: the read goes to the
    // handle like any other parameter.
    EXPECT_EQ(tqGetParamInt(KV_NO_DEVICE, "debug_level", &out), KV_ERR_INVALID_HANDLE);
}

TEST(ParamFramework, DeviceInterfaceNames) {
    struct Case {
        uint32_t family;
        const char* name;
    };
    // Several families share a name, and 4 and 7 are "unknown", which is still a success and not
    // an error code.
    for (const Case& c : {Case{0, "1394"}, Case{1, "1394"}, Case{2, "USB2.0"}, Case{3, "VERDANY"}, Case{4, "unknown"},
                          Case{5, "USB3.0"}, Case{6, "USB3.0"}, Case{7, "unknown"}}) {
        char buf[16];
        uint32_t size = sizeof buf;
        TQ_PRM_TYPE type = TQ_PRM_STRING;
        ASSERT_EQ(GetDeviceInterface(c.family, buf, &size, &type), 0);
        EXPECT_STREQ(buf, c.name);
        // The size comes back as the length without the NUL, so "USB3.0" gives 6.
        EXPECT_EQ(size, strlen(c.name));
    }
}

} // namespace
