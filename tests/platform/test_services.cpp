// Platform services: memory, clock and sleep, INI and config.ini, embedded resources, text rows, bit lock, logging.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/text_reader.h"
#include "support/capture_stderr.h"
#include "support/virtual_clock.h"

extern "C" {
#include <iniparser.h>
}

namespace {

using tqtest::virtual_now;
using tqtest::VirtualTime;

TEST(Memory, GlobalAllocIsAlignedAndZeroed) {
    for (size_t n : {1u, 15u, 16u, 1000u, 4096u}) {
        auto* p = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0) << n;
        free(p);
    }
}

// Frame-sized blocks (huge-page advice, fresh pages from the kernel) and blocks the heap hands out again after a
// dirty block of the same size was freed must both come back zeroed, from either allocator.
TEST(Memory, FrameSizedBlocksAreZeroedAlsoWhenTheHeapReusesThem) {
    for (size_t n : {size_t{4} << 20, (size_t{16} << 20) + 13}) {
        for (int round = 0; round < 3; ++round) {
            auto* g = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, n));
            auto* v = static_cast<unsigned char*>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, 4));
            ASSERT_NE(g, nullptr);
            ASSERT_NE(v, nullptr);
            for (auto* p : {g, v}) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
                for (size_t i = 0; i < n; i += 4093)
                    ASSERT_EQ(p[i], 0) << n << " round " << round << " at " << i;
                ASSERT_EQ(p[n - 1], 0);
                memset(p, 0x5A, n); // dirty for the next round
            }
            free(g);
            free(v);
        }
    }
}

// A block made ready is resident to its last byte, the partial pages at both ends included, and still zero.
TEST(Memory, FaultedInBlocksAreResidentAndZeroToTheirEnds) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t n : {size_t{100}, (size_t{3} << 20) + 123}) {
        auto* raw = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT, n + 2 * page));
        ASSERT_NE(raw, nullptr);
        unsigned char* block = raw + page - 7; // starts and ends inside a page
        FaultInZeroedBlock(block, n);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(block) + n;
        std::vector<unsigned char> resident((end - begin + page - 1) / page);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
        for (size_t i = 0; i < resident.size(); ++i)
            ASSERT_TRUE(resident[i] & 1) << n << ": page " << i << " of " << resident.size();
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(block[i], 0) << n << " at " << i;
        free(raw);
    }
}

TEST(Memory, VirtualAllocCommitWithoutAddressGivesNull) {
    EXPECT_EQ(VirtualAlloc(nullptr, 64, MEM_COMMIT, 0), nullptr);
    auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 64, MEM_RESERVE | MEM_COMMIT, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    memset(p, 0xAB, 64);
    EXPECT_EQ(VirtualAlloc(p, 32, MEM_COMMIT, 0), p);
    EXPECT_EQ(p[31], 0);
    EXPECT_EQ(p[32], 0xAB);
    free(p);
}

void on_alarm(int) {}

TEST(Clock, SleepResumesAfterASignal) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(self, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    Sleep(50);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    poke.join();
    EXPECT_GE(ms, 49);
    Sleep(0); // yields only
}

TEST(Clock, CycleTimesReversesTheStampBytes) {
    struct Case {
        uint32_t stamp;
        double seconds;
    };
    const Case cases[] = {
        {0x00000002, 1.0},     // v = 0x00020000: one whole second
        {0x00000000, 0.0},     //
        {0x00001000, 0.032},   // byte 1 stays: a count of 256 eighth-milliseconds
        {0x01000000, 128.0},   // byte 3 stays: v >> 17 = 128
        {0x000000FF, 127.512}, // byte 0 moves to byte 2: 127 s and a count of 4096
    };
    for (const auto& c : cases)
        EXPECT_NEAR(CYCLE_TIMES(c.stamp), c.seconds, 1e-9) << std::hex << c.stamp;
}

TEST(Clock, Time2AscAppendsMilliseconds) {
    char buf[64];
    int n = time2asc(buf, sizeof buf, 1000000000.25);
    EXPECT_EQ(n, 4);
    std::string s = buf;
    EXPECT_EQ(s.substr(s.size() - 4), ".250");
    EXPECT_EQ(time2asc(buf, 5, 1.0), 0);
}

TEST(Strings, BackslashesBecomeBars) {
    char out[32] = {};
    RemoveBackSlashesString("a\\b\\\\c", out);
    EXPECT_STREQ(out, "a|b||c");
}

class ConfigFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tqcam_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = getenv("TQCAM_RESOURCES");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TQCAM_RESOURCES", dir_.c_str(), 1);
    }
    void TearDown() override {
        unlink((dir_ + "/config.ini").c_str());
        rmdir(dir_.c_str());
        if (had_)
            setenv("TQCAM_RESOURCES", saved_.c_str(), 1);
        else
            unsetenv("TQCAM_RESOURCES");
    }
    void write_config(const std::string& text) { std::ofstream(dir_ + "/config.ini") << text; }
    std::string dir_, saved_;
    bool had_ = false;
};

TEST_F(ConfigFolder, KeysAndSectionsMatchRegardlessOfCase) {
    write_config("[BRIMCODE\\KV77API]\npptb=200\nChunk = 1234\n");
    EXPECT_EQ(resources_folder(), dir_ + "/");
    EXPECT_EQ(GetRegInt(kConfigSection, "PPTB", 1234, 0), 200);
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 100), 200);
    EXPECT_EQ(GetRegIntOrDefault("Chunk", 23), 23) << "a configured 1234 counts as absent";
    EXPECT_EQ(GetRegIntOrDefault("DoBPC", 0), 0);
}

TEST_F(ConfigFolder, MissingFileGivesDefaults) {
    EXPECT_EQ(GetRegInt(kConfigSection, "PPTB", 1234, 0), 1234);
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 128);
    char out[8] = "keep";
    EXPECT_EQ(GetPrivateProfileString("s", "k", "def", out, sizeof out, (dir_ + "/config.ini").c_str()), 0);
    EXPECT_STREQ(out, "keep");
}

// A config.ini that is no regular file is read as none, from one descriptor opened without waiting: a FIFO (whose
// open waited for a writer), a folder and a link to /dev/zero (which fed the read without end) give the defaults and
// one log line each, however often they are read; a link to a regular file is read.
TEST_F(ConfigFolder, AConfigIniThatIsNoFileGivesTheDefaults) {
    const std::string path = dir_ + "/config.ini", real = dir_ + "/tuned.ini";
    std::ofstream(real) << "[BrimCode\\kv77api]\nPPTB=200\n";
    const struct {
        const char* what;
        std::function<int()> make;
        bool read;
    } cases[] = {
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0600); }, false},
        {"a folder", [&] { return mkdir(path.c_str(), 0700); }, false},
        {"a link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()); }, false},
        {"a link to a regular file", [&] { return symlink(real.c_str(), path.c_str()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(), 0);
        tqtest::CaptureStderr err;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(GetRegInt(kConfigSection, "PPTB", 1234, 0), c.read ? 200 : 1234);
            EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), c.read ? 200 : 128);
            char out[8] = "keep";
            EXPECT_EQ(GetPrivateProfileString(kConfigSection, "pptb", "d", out, sizeof out, path.c_str()),
                      c.read ? 3 : 0);
            EXPECT_STREQ(out, c.read ? "200" : "keep");
            EXPECT_EQ(ini_file_readable(path.c_str()), c.read);
        }
        const std::string log = err.text();
        size_t lines = 0;
        for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1))
            ++lines;
        EXPECT_EQ(lines, c.read ? 0u : 1u) << log;
        unlink(path.c_str());
        rmdir(path.c_str());
    }
    unlink(real.c_str());
}

TEST_F(ConfigFolder, ProfileStringsAreCutToTheBuffer) {
    write_config("[Settings]\nName = abcdefgh\n");
    const std::string path = dir_ + "/config.ini";
    char out[8] = "xxxxxxx";
    EXPECT_EQ(GetPrivateProfileString("Settings", "name", "d", out, 1, path.c_str()), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x') << "only the terminator";
    EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "d", out, sizeof out, path.c_str()), 7);
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(GetPrivateProfileString("Settings", "other", "dflt", out, sizeof out, path.c_str()), 4);
    EXPECT_STREQ(out, "dflt");
    EXPECT_EQ(GetPrivateProfileString("Settings", "Name", "d", out, 0, path.c_str()), 0);
    EXPECT_EQ(GetPrivateProfileInt("Settings", "missing", -5, path.c_str()), -5);
}

// A section whose name is a key's "section:key" is no value of that key: the number read is the default (iniparser's
// own number look-up read through the section's empty value and ended the process), the text read empty.
TEST_F(ConfigFolder, ASectionNamedLikeAKeyGivesItsDefault) {
    write_config("[BrimCode\\kv77api:PPTB]\n[BrimCode\\kv77api]\nChunk = 5\n");
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 128);
    EXPECT_EQ(GetRegIntOrDefault("Chunk", 23), 5);
    char out[8] = "keep";
    EXPECT_EQ(GetPrivateProfileString(kConfigSection, "pptb", "d", out, sizeof out, (dir_ + "/config.ini").c_str()), 0);
    EXPECT_STREQ(out, "");
}

// The INI reader's parsed files are shared by every thread: threads that read keys of six files (more than the reader
// keeps parsed, so that they push each other's out) while another rewrites one of them each get the value of a text
// the file had, from every call of the reader.
TEST_F(ConfigFolder, ThreadsReadKeysWhileAFileChanges) {
    constexpr int kFiles = 6, kThreads = 4, kCalls = 400;
    const auto path = [&](int f) { return f == 0 ? dir_ + "/config.ini" : dir_ + "/f" + std::to_string(f) + ".ini"; };
    const auto text = [](int value) {
        return "[BrimCode\\kv77api]\nPPTB = " + std::to_string(value) + "\nName = n" + std::to_string(value) + "\n";
    };
    // File f holds 10 * f + 1 (config.ini: 1 or, once rewritten, 2).
    for (int f = 0; f < kFiles; ++f)
        std::ofstream(path(f)) << text(10 * f + 1);
    // A call: its file and what it answers for a file value v; config.ini's answers may be of either text.
    struct Call {
        const char* what;
        std::function<int(const std::string&)> call;
        std::function<int(int)> expected;
    };
    const Call calls[] = {
        {"GetPrivateProfileInt",
         [](const std::string& p) { return GetPrivateProfileInt(kConfigSection, "pptb", -1, p.c_str()); },
         [](int v) { return v; }},
        {"GetPrivateProfileInt absent",
         [](const std::string& p) { return GetPrivateProfileInt(kConfigSection, "chunk", -1, p.c_str()); },
         [](int) { return -1; }},
        {"GetPrivateProfileString",
         [](const std::string& p) {
             char out[16] = {};
             GetPrivateProfileString(kConfigSection, "name", "d", out, sizeof out, p.c_str());
             return out[0] == 'n' ? atoi(out + 1) : -1;
         },
         [](int v) { return v; }},
        {"ini_file_readable", [](const std::string& p) { return ini_file_readable(p.c_str()) ? 1 : 0; },
         [](int) { return 1; }},
    };
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&, t] {
            uint32_t seed = 12345u + static_cast<uint32_t>(t);
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) {
                seed = seed * 1103515245u + 12345u;
                const int f = static_cast<int>((seed >> 8) % kFiles);
                const Call& c = calls[(seed >> 20) % std::size(calls)];
                const int got = c.call(path(f));
                const bool ok = f == 0 ? got == c.expected(1) || got == c.expected(2) : got == c.expected(10 * f + 1);
                if (!ok) ++wrong;
            }
        });
    // The writer puts config.ini's other text in place by renaming a whole file over it, as an editor saves.
    std::thread writer([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; !stop; ++i) {
            const std::string next = dir_ + "/next.ini";
            std::ofstream(next) << text(1 + i % 2);
            rename(next.c_str(), path(0).c_str());
        }
    });
    go = true;
    for (std::thread& r : readers)
        r.join();
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
    for (int f = 1; f < kFiles; ++f)
        unlink(path(f).c_str());
}

// A config.ini of 100,000 keys (just under the 1 MiB an INI file may have) is read whole: every key has its value,
// a key given again further on has the later one, keys after a change of section belong to it, and a rewrite of the
// file is read again though its size stays.
TEST_F(ConfigFolder, ALargeConfigIniGivesEveryValue) {
    constexpr int kKeys = 100000;
    const auto large = [] {
        std::string text = "[BrimCode\\kv77api]\n";
        for (int i = 0; i < kKeys; ++i) {
            if (i == kKeys / 2) text += "[Other]\n00007 = 17\n[brimcode\\KV77API]\nDoBPC = 1\n";
            char line[32];
            snprintf(line, sizeof line, "%05d=%d\n", i, i % 89);
            text += line;
        }
        return text + "00009 = 99\nPPTB = 64\n";
    };
    write_config(large());
    const std::string path = dir_ + "/config.ini";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 880000);
    ASSERT_LE(st.st_size, 1 << 20);
    for (int i = 0; i < kKeys; i += 1999) {
        char key[16];
        snprintf(key, sizeof key, "%05d", i);
        ASSERT_EQ(GetPrivateProfileInt(kConfigSection, key, -1, path.c_str()), i == 9 ? 99 : i % 89) << key;
    }
    EXPECT_EQ(GetPrivateProfileInt(kConfigSection, "99999", -1, path.c_str()), 99999 % 89);
    EXPECT_EQ(GetPrivateProfileInt(kConfigSection, "00009", -1, path.c_str()), 99);
    EXPECT_EQ(GetPrivateProfileInt("other", "00007", -1, path.c_str()), 17);
    EXPECT_EQ(GetPrivateProfileInt("other", "00008", -1, path.c_str()), -1);
    EXPECT_EQ(GetPrivateProfileInt(kConfigSection, "100000", -1, path.c_str()), -1);
    EXPECT_EQ(GetRegIntOrDefault("DoBPC", 0), 1);
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 64);
    // A rewrite of the same size within the file system's time step.
    write_config("[BrimCode\\kv77api]\nPPTB = 64\n");
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 64);
    write_config("[BrimCode\\kv77api]\nPPTB = 32\n");
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 32) << "the rewritten file";
}

// Every read answers as iniparser's own look-up in the whole file does, wherever the reader cuts the file for
// iniparser (it hands it pieces of about 512 lines): values continued over lines, quoted ones, comments, empty
// values, a section given again, an empty section name (which keeps the one before), numbers in other bases, CRLF
// line ends; and a file with a line iniparser refuses is read as none.
TEST_F(ConfigFolder, ReadsAgreeWithIniparserWhereverTheFileIsCut) {
    const std::string path = dir_ + "/config.ini";
    const std::vector<std::string> snippets = {
        "cont = a\\\n  b \\\n c\nafter = 1\n",
        "[Sec A]\nx = 1\n[]\ny = 2\n[ sec b ]\nx = 3\n",
        "; comment\n# comment\nz = v ; comment\nw = #x\n",
        "q1 = \"a b ; c\"\nq2 = 'x'\nq3 = \"\"\nq4 =\nq5 = ;\nq6 ==\n",
        "crlf = 7\r\n[CrLf]\r\nv = 8\r\n",
        "[s1]\na = 1\n[s2]\na = 2\n[s1]\nb = 3\nPPTB = 4\n",
        "hex = 0x10\noct = 010\nneg = -5\nbig = 99999999999\nword = twelve\n",
        "[BrimCode\\kv77api:PPTB]\nsection = entry\n",
        "no equals sign here\n",
        "long = " + std::string(1100, 'x') + "\n",
    };
    const auto filler = [](const char* name, int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += name + std::to_string(i) + " = " + std::to_string(i) + "\n";
        return text;
    };
    tqtest::CaptureStderr err; // the reader's lines and the reference load's on the refused files
    for (const std::string& snippet : snippets) {
        for (int before = 504; before <= 512; ++before) {
            SCOPED_TRACE(testing::Message() << before << " lines before\n" << snippet.substr(0, 80));
            write_config("[BrimCode\\kv77api]\n" + filler("f", before) + snippet + filler("g", 560));
            dictionary* ref = iniparser_load(path.c_str());
            if (!ref) {
                EXPECT_EQ(GetPrivateProfileInt(kConfigSection, "f1", -1, path.c_str()), -1);
                char out[8] = "keep";
                EXPECT_EQ(GetPrivateProfileString(kConfigSection, "f1", "d", out, sizeof out, path.c_str()), 0);
                continue;
            }
            int compared = 0;
            for (ssize_t i = 0; i < ref->size; ++i) {
                if (!ref->key[i]) continue;
                const std::string key = ref->key[i];
                const size_t colon = key.find(':');
                if (colon == std::string::npos) continue;
                const std::string name = key.substr(colon + 1);
                // The fillers' keys but every 50th.
                if ((name[0] == 'f' || name[0] == 'g') && isdigit(static_cast<unsigned char>(name[1])) &&
                    atoi(name.c_str() + 1) % 50 != 0)
                    continue;
                const std::string section = key.substr(0, colon);
                char out[2048];
                GetPrivateProfileString(section.c_str(), name.c_str(), "absent", out, sizeof out, path.c_str());
                EXPECT_STREQ(out, ref->val[i] ? ref->val[i] : "") << key;
                if (ref->val[i]) {
                    EXPECT_EQ(GetPrivateProfileInt(section.c_str(), name.c_str(), -7, path.c_str()),
                              iniparser_getint(ref, key.c_str(), -7))
                        << key;
                }
                ++compared;
            }
            EXPECT_GT(compared, 20);
            for (const char* absent : {"f1000", "g560", "x", "k"})
                EXPECT_EQ(GetPrivateProfileInt(kConfigSection, absent, -3, path.c_str()), -3) << absent;
            iniparser_freedict(ref);
        }
    }
}

// Lines of `log` that hold `what`.
size_t lines_with(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size()))
        ++n;
    return n;
}

// A config.ini that iniparser refuses is read as none (its keys keep their defaults, as an absent file's do) and says
// so in one log line for each cause, naming the file, at every "debug_level", however often it is read: iniparser's
// own messages (two lines for each line it cannot read, over half a million for a 1 MiB file of short ones) never reach
// stderr. Mended, the file's keys read again.
TEST_F(ConfigFolder, AMalformedConfigIniSaysEachCauseOnceAtEveryLevel) {
    const std::string path = dir_ + "/config.ini";
    const std::string head = "[BrimCode\\kv77api]\nPPTB = 200\n", tail = "DoBPC = 1\n";
    std::string bad_lines; // lines 3 on: a file just under the 1 MiB an INI file may have
    while (bad_lines.size() < (1u << 20) - 100)
        bad_lines += "bad\n";
    const size_t bad_count = bad_lines.size() / 4;
    const std::string too_long = "long = " + std::string(1100, 'x') + "\n";
    const struct {
        const char* what;
        std::string body; // between head and tail, from line 3 on
        std::vector<std::string> causes;
        std::vector<uint8_t> levels = {0, 1, 2, 3, 4};
    } cases[] = {
        {"a line without '='", "no equals sign here\n", {"(iniparser cannot read line 3)"}},
        {"an unterminated section", "[Other\nx = 1\n", {"(iniparser cannot read line 3)"}},
        {"a line too long", too_long, {"(line 3 is longer than 1022 bytes)"}},
        {"a large file of bad lines",
         bad_lines,
         {"(iniparser cannot read line 3 and " + std::to_string(bad_count - 1) + " more)"},
         {4}}, // the small cases show every level; this one its count at the quietest
        {"a bad line and, far after it, one too long",
         "x\n" + std::string(2000, '\n') + too_long,
         {"(iniparser cannot read line 3)", "(line 2004 is longer than 1022 bytes)"}},
    };
    const uint8_t saved = TraceLevel.load();
    for (const auto& c : cases) {
        for (const uint8_t level : c.levels) {
            SCOPED_TRACE(testing::Message() << c.what << ", debug_level " << int(level));
            TraceLevel = level;
            // Each level a text of its own, so that the file is parsed again.
            write_config(head + c.body + tail + "; " + std::to_string(level) + "\n");
            tqtest::CaptureStderr err;
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 128);
                EXPECT_EQ(GetRegIntOrDefault("DoBPC", 0), 0);
                char out[8] = "keep";
                EXPECT_EQ(GetPrivateProfileString(kConfigSection, "pptb", "d", out, sizeof out, path.c_str()), 0);
                EXPECT_STREQ(out, "keep");
            }
            const std::string log = err.text();
            EXPECT_EQ(lines_with(log, "\n"), c.causes.size()) << log.substr(0, 2000);
            EXPECT_EQ(lines_with(log, "kv77api: INI file " + path + " not read ("), c.causes.size());
            for (const std::string& cause : c.causes)
                EXPECT_EQ(lines_with(log, cause + ": its defaults stand\n"), 1u) << cause << "\n" << log;
        }
    }
    TraceLevel = saved;
    write_config(head + tail);
    tqtest::CaptureStderr err;
    EXPECT_EQ(GetRegIntOrDefault("PPTB", 128), 200);
    EXPECT_EQ(GetRegIntOrDefault("DoBPC", 0), 1);
    EXPECT_EQ(err.text(), "");
}

// Threads that parse malformed files at once each get the line of their own file, with its own count, and iniparser
// used by someone else in the process (an application's own INI files) still prints its own messages.
TEST_F(ConfigFolder, ThreadsParsingMalformedFilesEachSayTheirOwn) {
    constexpr int kFiles = 4;
    const auto path = [&](int f) { return dir_ + "/bad" + std::to_string(f) + ".ini"; };
    const auto bad = [](int f) { return 10 * (f + 1); }; // lines iniparser cannot read in file f
    {
        tqtest::CaptureStderr first; // the reader's first parse sets iniparser's callback
        write_config("[s]\nx\n");
        EXPECT_EQ(GetPrivateProfileInt("s", "x", -1, (dir_ + "/config.ini").c_str()), -1);
    }
    tqtest::CaptureStderr err;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < kFiles; ++f) {
        std::string text = "[s]\nk = 1\n";
        for (int i = 0; i < bad(f); ++i)
            text += "bad\n";
        std::ofstream(path(f)) << text;
        threads.emplace_back([&, f] {
            ++ready;
            while (ready < kFiles + 1)
                std::this_thread::yield();
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(GetPrivateProfileInt("s", "k", -1, path(f).c_str()), -1);
        });
    }
    threads.emplace_back([&] {
        ++ready;
        while (ready < kFiles + 1)
            std::this_thread::yield();
        dictionary* d = iniparser_load(path(0).c_str());
        EXPECT_EQ(d, nullptr);
        iniparser_freedict(d);
    });
    for (std::thread& t : threads)
        t.join();
    const std::string log = err.text();
    for (int f = 0; f < kFiles; ++f)
        EXPECT_EQ(lines_with(log, "kv77api: INI file " + path(f) + " not read (iniparser cannot read line 3 and " +
                                      std::to_string(bad(f) - 1) + " more): its defaults stand\n"),
                  1u)
            << log;
    EXPECT_EQ(lines_with(log, "iniparser: syntax error in " + path(0)), size_t(bad(0))) << "iniparser's own load";
    EXPECT_EQ(lines_with(log, "kv77api: "), size_t(kFiles));
    for (int f = 0; f < kFiles; ++f)
        unlink(path(f).c_str());
}

TEST(Resources, IdsResolveThroughTheTable) {
    HMODULE module = nullptr;
    EXPECT_EQ(GetModuleHandleEx(0, nullptr, &module), 1);
    EXPECT_EQ(kResourceBlobCount, 35);
    for (int id : {132, 999, 0, -1}) {
        EXPECT_EQ(SizeofResource(module, id), 0u) << id;
        EXPECT_EQ(LoadResource(module, id), nullptr) << id;
        EXPECT_STREQ(resource_name(id), "") << id;
    }
    EXPECT_STREQ(resource_name(109), "_binary____bin_B274_TM0");
    EXPECT_STREQ(resource_name(113), "_binary____bin_kv282_tm0");
    EXPECT_STREQ(resource_name(117), "_binary____Include_Telqa_gentl_xml0");
}

TEST(Resources, BlobIsTheFileFollowedByTheTrailer) {
    std::ifstream f(std::string(TQCAM_SOURCE_DIR) + "/resources/B274.TM", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    size_t n = SizeofResource(nullptr, 109);
    ASSERT_EQ(n, file.size() + 6);
    auto* blob = static_cast<const char*>(LoadResource(nullptr, 109));
    EXPECT_EQ(std::string(blob, file.size()), file);
    EXPECT_EQ(std::string(blob + file.size(), 6), std::string("-en \0\n", 6));
    EXPECT_EQ(strlen(blob), file.size() + 4) << "the NUL ends the text for the parsers";
}

TEST(TextReader, RowsSkipEmptyLinesAndAreCutToTheBuffer) {
    char dst[8] = "keep";
    EXPECT_EQ(GetRow("\r\n\n", dst, sizeof dst), nullptr);
    EXPECT_STREQ(dst, "keep") << "untouched at the end";
    const char* text = "ab\r\n\r\ncdefghijklm\nx";
    const char* p = GetRow(text, dst, sizeof dst);
    EXPECT_STREQ(dst, "ab");
    p = GetRow(p, dst, sizeof dst);
    EXPECT_STREQ(dst, "cdefghi") << "cut at count - 1";
    p = GetRow(p, dst, sizeof dst);
    EXPECT_STREQ(dst, "x");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, '\0');
    EXPECT_EQ(GetRow(p, dst, sizeof dst), nullptr);
    EXPECT_EQ(skip_ws(" \t "), nullptr);
    EXPECT_STREQ(skip_ws(" \tab"), "ab");
}

TEST(TextReader, StrMatchFindsEveryTokenAnywhereIgnoringCase) {
    struct Case {
        const char* str;
        const char* pattern;
        bool match;
    } cases[] = {
        {"ICX274AL", "icx-", false},
        {"Sony ICX-274", "ICX-", true},
        {"abc", " ,", true},
        {"Kodak KAI-2020", "kai- (2020)", true},
        {"KAI-2020", "KAI-, 4022", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.str << " / " << c.pattern);
        std::string s = c.str, p = c.pattern;
        EXPECT_EQ(str_match(s.c_str(), p.c_str()), c.match);
        EXPECT_EQ(s, c.str) << "the originals stay";
    }
}

TEST(BitLock, TimesOutAfterAtLeastOneSleep) {
    VirtualTime vt;
    uint32_t word = 1u << 2;
    uint64_t t0 = virtual_now();
    EXPECT_EQ(Lock(word, 2, 0), 0);
    EXPECT_EQ(virtual_now() - t0, 1000u) << "one attempt, one 1 ms sleep";
    t0 = virtual_now();
    EXPECT_EQ(Lock(word, 2, 100), 0);
    EXPECT_GE(virtual_now() - t0, 100000u);
    EXPECT_EQ(Lock(word, 3, 0), 1) << "another bit is free";
    EXPECT_EQ(word, (1u << 2) | (1u << 3));
    unLock(word, 2);
    unLock(word, 3);
    EXPECT_EQ(word, 0u);
}

TEST(BitLock, TakesABitFreedDuringTheWait) {
    uint32_t word = 0;
    ASSERT_EQ(Lock(word, 2, 0), 1);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        unLock(word, 2);
    });
    EXPECT_EQ(Lock(word, 2, 5000), 1);
    holder.join();
    unLock(word, 2);
}

TEST(Logging, LinesCarryThePrefixAndFollowTheGate) {
    tqtest::CaptureStderr err;
    const uint8_t saved = TraceLevel.load();
    TraceLevel = 3;
    EXPECT_EQ(DbgPrt("value %d\n", 42), 9);
    TQ_LOG(3, "hidden notice\n");
    TQ_LOG(4, "shown warning\n");
    TraceLevel = 0;
    TQ_LOG(1, "lock trace\n");
    TraceLevel = saved;
    std::string long_text(3000, 'x');
    DbgPrt("%s\n", long_text.c_str());
    const std::string out = err.text();
    EXPECT_NE(out.find("kv77api: value 42\n"), std::string::npos);
    EXPECT_EQ(out.find("hidden notice"), std::string::npos);
    EXPECT_NE(out.find("kv77api: shown warning\n"), std::string::npos);
    EXPECT_NE(out.find("kv77api: lock trace\n"), std::string::npos);
    EXPECT_NE(out.find("kv77api: " + long_text + "\n"), std::string::npos);
}

} // namespace
