// File manager names: name rules, wildcard patterns, path resolution, stat, delete, move, information
// replacement, listings and the path of a file id.
#include <cstring>

#include "mfm_fixture.h"

namespace {

using namespace tqtest;
using Op = NorFlash::Op;
using Effect = NorFlash::Effect;


// Each test makes its own small volume and drives the MFM calls by path. Most of them then
// remount, so that a result is checked both in the tables held in memory and in what was stored on
// flash.
class Names : public MfmTest {
  public:
    // Creating a directory answers 1, not a handle to close; a failure answers 0 and leaves its
    // reason in last_error. The ASSERT leaves only this helper, so a test goes on after a failed
    // mkdir with the failure recorded.
    void mkdir(const char* path) { ASSERT_EQ(MFM_Open(c(), path, MFM_OPEN_DIRECTORY, 0), 1u) << path; }
    // Collects names until the first nonzero status. An error therefore looks the same as an empty
    // listing, and tests that need the status call MFM_FindFirst themselves.
    std::vector<std::string> list(const char* pattern) {
        std::vector<std::string> out;
        MFM_FILE_INFO info;
        MFM_SEARCH search;
        uint32_t size;
        // The search record carries the position from one call to the next, so the same one must
        // be passed throughout a listing.
        for (uint32_t s = MFM_FindFirst(c(), pattern, &info, &search, &size); s == 0;
             s = MFM_FindNext(c(), &info, &search, &size))
            out.emplace_back(info.name);
        return out;
    }
    uint32_t stat(const char* path) {
        MFM_STAT st;
        return MFM_Stat(c(), path, &st);
    }
};

TEST(NameRules, NamesAreOneTo32CharactersWithoutWildcardsOrSlashes) {
    struct Case {
        const char* name;
        uint32_t status;
    };
    // Named strings, because the table keeps their c_str() pointers and they must outlive the loop
    // below.
    const std::string n32(32, 'n'), n33(33, 'n');
    const Case cases[] = {
        {n32.c_str(), 0},
        {n33.c_str(), FFS_StatusNameTooLong},
        {"a?b", FFS_StatusInvalidName},
        {"a*", FFS_StatusInvalidName},
        {"", FFS_StatusInvalidName},
        {"a/b", FFS_StatusInvalidName},
        {nullptr, FFS_StatusBadArgument},
        {"bad_pixel_list.txt", 0},
        {"\xE9t\xE9", 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(filename_valid(k.name), k.status) << (k.name ? k.name : "(null)");
    EXPECT_STREQ(get_name_from_path("/a/b/c.txt"), "c.txt");
    EXPECT_STREQ(get_name_from_path("plain"), "plain");
    // The third argument is the number of characters examined. The slash is at index 3, so a count
    // of 3 looks at indices 0 to 2 and misses it, while 4 reaches it.
    EXPECT_EQ(search_character("abc/def", '/', 3), nullptr);
    EXPECT_STREQ(search_character("abc/def", '/', 4), "/def");
}

// The recursive rule, written out, as the reference for the matcher.
bool reference_match(const char* n, const char* p) {
    // A run of stars counts as one, so "a**c" behaves like "a*c".
    if (*p == '*') {
        while (*p == '*')
            ++p;
        // A star at the end takes whatever is left, including nothing; this is why "*" matches the
        // empty name.
        if (!*p) return true;
        // Only non-empty rests of the name are tried. That is enough, because the pattern now
        // starts with a letter or '?', which needs a character: "*?" against "" fails here.
        for (; *n; ++n)
            if (reference_match(n, p)) return true;
        return false;
    }
    // The name is used up, so the pattern must be too. A remaining star never gets here, since it
    // was handled above.
    if (!*n) return !*p;
    // This also covers a pattern that ends first: its NUL differs from the name's next character,
    // so the recursion never steps past the end of either string.
    if (*p != '?' && *p != *n) return false;
    return reference_match(n + 1, p + 1);
}

TEST(NameRules, WildcardsMatchAsTheRecursiveRuleDoes) {
    struct Case {
        const char* name;
        const char* pattern;
        int match;
    };
    const Case cases[] = {
        {"anything", "*", 1},
        {"", "*", 1},
        {"bad_pixel_list.txt", "*.txt", 1},
        {"bad_pixel_list.tng", "*.txt", 0},
        {"x", "?", 1},
        {"xy", "?", 0},
        {"", "?", 0},
        {"ab", "a*b", 1},
        {"axxb", "a*b", 1},
        {"abx", "a*b", 0},
        {"abc", "a**c", 1},
        {"abc", "*?", 1},
        {"", "*?", 0},
        {"ABC", "abc", 0},
        {"aaab", "*a*a*b", 1},
        {"aab", "*a*a*a*b", 0},
        {"mississippi", "m*iss*ppi", 1},
        {"0000ABCD.txt", "????????.txt", 1},
    };
    for (const Case& k : cases) {
        // The table checks the matcher and the reference alike, so the sweep below does not rest
        // on an untested rule.
        EXPECT_EQ(file_name_match(k.name, k.pattern), k.match) << k.name << " ~ " << k.pattern;
        EXPECT_EQ(reference_match(k.name, k.pattern), k.match != 0) << k.name << " ~ " << k.pattern;
    }
    // And against the rule on every short name and pattern over a small alphabet.
    const char alphabet[] = {'a', 'b', '*', '?'};
    std::string name, pattern;
    // The pattern number is read as five base-4 digits, lowest first, each an index into the
    // alphabet.
    for (uint32_t pn = 0; pn < 4 * 4 * 4 * 4 * 4; ++pn) {
        pattern.clear();
        // A zero digit adds a character only in the first place and nothing later, which gives
        // lengths from 1 to 5. For example, 6 has the digits 2, 1, 0, 0, 0 and becomes "*b".
        for (uint32_t v = pn, i = 0; i < 5; ++i, v /= 4)
            if (v % 4 || i == 0) pattern += alphabet[v % 4];
        // The 64 numbers give every six-letter name of 'a' and 'b'.
        for (uint32_t nn = 0; nn < 2 * 2 * 2 * 2 * 2 * 2; ++nn) {
            name.clear();
            for (uint32_t v = nn, i = 0; i < 6; ++i, v /= 2)
                name += alphabet[v % 2];
            // Cutting each name at every length from 0 to 6 adds the empty name and all shorter
            // ones, some of them more than once.
            for (size_t cut = 0; cut <= name.size(); ++cut) {
                const std::string n = name.substr(0, cut);
                ASSERT_EQ(file_name_match(n.c_str(), pattern.c_str()) != 0, reference_match(n.c_str(), pattern.c_str()))
                    << n << " ~ " << pattern;
            }
        }
    }
}

TEST_F(Names, PathsResolveThroughDirectoriesOnly) {
    make_volume(B, 6);
    mkdir("/d");
    mkdir("/d/e");
    ASSERT_EQ(put_file(c(), "/d/e/f", "deep"), 0u);
    ASSERT_EQ(put_file(c(), "/file", "flat"), 0u);
    std::string data;
    ASSERT_EQ(get_file(c(), "//d///e/f", &data), 0u) << "empty components are skipped";
    EXPECT_EQ(data, "deep");
    // An inner component that is a file, or is missing.
    EXPECT_EQ(MFM_Open(c(), "/file/x", 0x52, 0), 0u);
    // MFM_Open can only answer 0 for a failure, so the reason is read from last_error. A file used
    // as a directory gives the same answer as a missing one.
    EXPECT_EQ(c()->last_error, FFS_StatusNotFound);
    EXPECT_EQ(stat("/file/x"), FFS_StatusNotFound);
    EXPECT_EQ(MFM_Delete(c(), "/file/x", 0), FFS_StatusNotFound);
    EXPECT_EQ(stat("/nope/x"), FFS_StatusNotFound);
    // An overlong inner component has a status of its own; the overlong last component further
    // down gives FFS_StatusNameTooLong instead.
    EXPECT_EQ(stat(("/" + std::string(33, 'c') + "/x").c_str()), FFS_StatusComponentTooLong);
    MFM_STAT st;
    ASSERT_EQ(MFM_Stat(c(), "/d/e", &st), 0u);
    EXPECT_EQ(st.mode & MFM_MODE_DIRECTORY, MFM_MODE_DIRECTORY);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(MFM_Stat(c(), "/d/e/f", nullptr), FFS_StatusBadArgument);
    // 32 characters make a name, 33 do not.
    const std::string n32 = "/" + std::string(32, 'k'), n33 = "/" + std::string(33, 'k');
    EXPECT_EQ(put_file(c(), n32, "32"), 0u);
    EXPECT_EQ(put_file(c(), n33, "33"), FFS_StatusNameTooLong);
    // After the remount the name comes from its stored record, which shows that all 32 characters
    // fit there.
    remount();
    ASSERT_EQ(get_file(c(), n32, &data), 0u);
    EXPECT_EQ(data, "32");
}

TEST_F(Names, SameNamesUnderTwoParentsAndPrefixNamesStayApart) {
    make_volume(B, 6);
    mkdir("/a");
    mkdir("/b");
    ASSERT_EQ(put_file(c(), "/a/x", "in a"), 0u);
    ASSERT_EQ(put_file(c(), "/b/x", "in b"), 0u);
    ASSERT_EQ(put_file(c(), "/abcdef", "long"), 0u);
    // The longer name is already stored and the shorter is not yet, so a comparison that stopped
    // at the end of the shorter name would wrongly find a file here.
    EXPECT_EQ(stat("/abcde"), FFS_StatusNotFound) << "a prefix is another name";
    ASSERT_EQ(put_file(c(), "/abcde", "short"), 0u);
    remount();
    std::string data;
    ASSERT_EQ(get_file(c(), "/a/x", &data), 0u);
    EXPECT_EQ(data, "in a");
    ASSERT_EQ(get_file(c(), "/b/x", &data), 0u);
    EXPECT_EQ(data, "in b");
    ASSERT_EQ(get_file(c(), "/abcde", &data), 0u);
    EXPECT_EQ(data, "short");
    ASSERT_EQ(get_file(c(), "/abcdef", &data), 0u);
    EXPECT_EQ(data, "long");
}

TEST_F(Names, ListingsMatchPatternsInTableOrder) {
    make_volume(B, 6);
    mkdir("/d");
    EXPECT_TRUE(list("/d/*").empty());
    MFM_FILE_INFO info;
    MFM_SEARCH search;
    uint32_t size;
    EXPECT_EQ(MFM_FindFirst(c(), "/d/*", &info, &search, &size), FFS_StatusNotFound);
    // The position is checked even though the call failed: the search record is filled in also
    // when nothing matches.
    EXPECT_EQ(search.current_index, 0u) << "an empty listing stays at position 0";
    for (const char* name : {"bad_pixel_list.txt", "0000ABCD.txt", "0000ABCD.tng", "x"})
        ASSERT_EQ(put_file(c(), std::string("/d/") + name, name), 0u);
    std::vector<std::string> txt = list("/d/*.txt");
    // Sorted because the listing comes in hash order, which a literal list of names cannot follow.
    std::sort(txt.begin(), txt.end());
    EXPECT_EQ(txt, (std::vector<std::string>{"0000ABCD.txt", "bad_pixel_list.txt"}));
    EXPECT_EQ(list("/d/?"), std::vector<std::string>{"x"});
    EXPECT_EQ(list("/d/*").size(), 4u);
    // Table order is hash order: a listing gives the names in the order of their hashes.
    std::vector<std::string> all = list("/d/*");
    // Neighbours may have equal hashes, so the check is "not greater" rather than "less".
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(compute_hash(all[i - 1].c_str(), static_cast<uint16_t>(all[i - 1].size())),
                  compute_hash(all[i].c_str(), static_cast<uint16_t>(all[i].size())));
    ASSERT_EQ(MFM_FindFirst(c(), "/d/0000ABCD.tng", &info, &search, &size), 0u);
    // Each file holds its own name as data, and "0000ABCD.tng" has 12 characters.
    EXPECT_EQ(size, 12u);
    // A pattern is held to the length limit of a name, even though 33 stars would match the same
    // names as one.
    EXPECT_EQ(MFM_FindFirst(c(), ("/d/" + std::string(33, '*')).c_str(), &info, &search, &size), FFS_StatusNameTooLong);
    EXPECT_EQ(MFM_FindFirst(c(), "", &info, &search, &size), FFS_StatusBadArgument);
}

TEST_F(Names, DirectoriesGoOnlyWhenEmptyAndDeletesKeepKindsApart) {
    make_volume(B, 6);
    mkdir("/d");
    ASSERT_EQ(put_file(c(), "/d/f", "x"), 0u);
    // The last argument selects the kind to delete: 1 for a directory, 0 for a file. An entry of
    // the other kind is reported as not found, and the directory can go only after the file in it.
    EXPECT_EQ(MFM_Delete(c(), "/d", 1), FFS_StatusNotEmpty);
    EXPECT_EQ(MFM_Delete(c(), "/d/f", 1), FFS_StatusNotFound) << "a file deleted as a directory";
    EXPECT_EQ(MFM_Delete(c(), "/d", 0), FFS_StatusNotFound) << "a directory deleted as a file";
    EXPECT_EQ(MFM_Open(c(), "/d", MFM_OPEN_DIRECTORY, 0), 0u);
    EXPECT_EQ(c()->last_error, FFS_StatusExists);
    EXPECT_EQ(MFM_Delete(c(), "/d/f", 0), 0u);
    EXPECT_EQ(MFM_Delete(c(), "/d", 1), 0u);
    remount();
    EXPECT_TRUE(tree().empty());
}

TEST_F(Names, MovesRenameReplaceEmptyDirectoriesAndRefuseTheRest) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        uint32_t status;
    };
    // Each case starts with /d holding x and the directory inner, an empty /e and the file /f. So
    // /d may replace /e, while /e may not replace /d. The doubled slashes show that the check for
    // a move into itself does not depend on how the path is spelled.
    const Case cases[] = {
        {"a rename in place", "/f", "/g", 0},
        {"into a directory", "/f", "/d/f", 0},
        {"onto itself", "/f", "/f", 0},
        {"onto an existing file", "/f", "/d/x", FFS_StatusExists},
        {"a file onto a directory", "/f", "/e", FFS_StatusFileDirMismatch},
        {"a directory onto a file", "/e", "/d/x", FFS_StatusFileDirMismatch},
        {"a directory onto an empty directory", "/d", "/e", 0},
        {"a directory onto a full one", "/e", "/d", FFS_StatusExists},
        {"a directory into itself", "/d", "/d/sub", FFS_StatusBadArgument},
        {"a directory below itself, spelled otherwise", "/d", "//d//sub", FFS_StatusBadArgument},
        {"a directory below its own child", "/d", "/d/inner/deeper", FFS_StatusBadArgument},
        {"a missing name", "/nope", "/g", FFS_StatusNotFound},
        {"to a name with a wildcard", "/f", "/g*", FFS_StatusInvalidName},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_volume(B, 6);
        mkdir("/d");
        mkdir("/e");
        mkdir("/d/inner");
        ASSERT_EQ(put_file(c(), "/f", "moved"), 0u);
        ASSERT_EQ(put_file(c(), "/d/x", "stays"), 0u);
        const Tree before = tree();
        EXPECT_EQ(MFM_Move(c(), k.from, k.to), k.status);
        const Tree now = tree();
        // A refused move must leave the whole tree as it was, not just the two names.
        if (k.status != 0) {
            EXPECT_EQ(difference(before, now), "");
        }
        // Whether the move was made or refused, the tree in memory must equal the one rebuilt from
        // flash.
        remount();
        EXPECT_EQ(difference(now, tree()), "");
        // Called by hand because every case makes a new volume; the last volume, made after the
        // loop, is left to the test framework.
        TearDown();
    }
    // The loop compares statuses and the trees before and after a remount, but not where a
    // successful move put things. Here the resulting tree is spelled out: /e stands for the old
    // /d, x has followed it, and /d is gone.
    make_volume(B, 6);
    mkdir("/d");
    mkdir("/e");
    ASSERT_EQ(put_file(c(), "/d/x", "stays"), 0u);
    ASSERT_EQ(MFM_Move(c(), "/d", "/e"), 0u);
    Tree expected;
    expected["/e"] = Node{true, ""};
    expected["/e/x"] = Node{false, "stays"};
    EXPECT_EQ(difference(expected, tree()), "");
}

// A move whose new information record does not reach the flash leaves the old name in place, in
// memory as after a remount.
TEST_F(Names, AFailedMoveKeepsTheOldName) {
    for (uint64_t k : {1, 2, 4}) { // the record's header, its payload, the commit's header
        SCOPED_TRACE(k);
        make_volume(B, 6);
        ASSERT_EQ(put_file(c(), "/old", "data"), 0u);
        // The offset counts programs from this point. The record's header takes two, so its
        // payload is the third and the commit's header the fourth: k = 1, 2, 4 fails program 1, 3,
        // 4.
        vf->flash(1).fail_at(Op::Program, programs() + (k == 2 ? 3 : k), Effect::Nothing);
        EXPECT_EQ(MFM_Move(c(), "/old", "/new"), FFS_StatusWriteFailed);
        EXPECT_EQ(stat("/old"), 0u);
        EXPECT_EQ(stat("/new"), FFS_StatusNotFound);
        EXPECT_EQ(after_power_loss().count("/old"), 1u);
        EXPECT_EQ(MFM_Move(c(), "/old", "/new"), 0u) << "the name works on";
        remount();
        EXPECT_EQ(stat("/new"), 0u);
        TearDown();
    }
}

TEST_F(Names, InformationUpdatesRenameAndKeepParentAndKind) {
    make_volume(B, 6);
    mkdir("/d");
    ASSERT_EQ(put_file(c(), "/d/a", "A"), 0u);
    ASSERT_EQ(put_file(c(), "/d/b", "B"), 0u);
    MFM_FILE_INFO info;
    // Fields not set below hold 0xFF bytes rather than whatever was on the stack.
    memset(&info, 0xFF, sizeof info);
    info.time = 1234;
    info.mode = MFM_MODE_DIRECTORY | 7; // the kind comes from the file, not the record
    info.info_byte = 0x42;
    info.parent_id = 999;
    strcpy(info.name, "b");
    // The new name belongs to a sibling, so the update is refused; /d/a must still be there for
    // the update that follows.
    EXPECT_EQ(MFM_UpdateInfo(c(), "/d/a", &info), FFS_StatusExists);
    strcpy(info.name, "c");
    ASSERT_EQ(MFM_UpdateInfo(c(), "/d/a", &info), 0u);
    EXPECT_EQ(stat("/d/a"), FFS_StatusNotFound);
    remount();
    MFM_STAT st;
    ASSERT_EQ(MFM_Stat(c(), "/d/c", &st), 0u);
    EXPECT_EQ(st.time, 1234u);
    // The directory bit passed in was dropped and the other mode bits were kept.
    EXPECT_EQ(st.mode, 7u);
    EXPECT_EQ(st.info_byte, 0x42u);
    MFM_STAT d;
    ASSERT_EQ(MFM_Stat(c(), "/d", &d), 0u);
    EXPECT_NE(st.parent_id, 999u);
    std::string data;
    ASSERT_EQ(get_file(c(), "/d/c", &data), 0u);
    // Only the information record was replaced; the data stays with the file under its new name.
    EXPECT_EQ(data, "A");
    // A missing parent has its own status here, whereas MFM_Stat answers FFS_StatusNotFound for
    // one.
    EXPECT_EQ(MFM_UpdateInfo(c(), "/nope/x", &info), FFS_StatusParentNotFound);
}

// A name on flash without its NUL is read as its first 32 characters.
TEST_F(Names, AStoredNameWithoutItsNulIsCutAt32) {
    make_volume(B, 6);
    ASSERT_EQ(put_file(c(), "/short", "x"), 0u);
    MFM_FILE_INFO info;
    DLT_ENTRY* e = entry_of("/short");
    ASSERT_EQ(INT_ReadInfo(c(), &info, e, 0, sizeof info), 0u);
    // Fills the whole array, so that no byte in it ends the name.
    memset(info.name, 'z', sizeof info.name);
    ASSERT_EQ(replace_file_info(c(), &info, e), 0u);
    // The mount has to use the cut name throughout: the lookup by 32 characters and the listing
    // below must agree on it.
    remount();
    const std::string name = "/" + std::string(32, 'z');
    std::string data;
    ASSERT_EQ(get_file(c(), name, &data), 0u);
    EXPECT_EQ(data, "x");
    EXPECT_EQ(tree().count(name), 1u);
}

TEST_F(Names, ThePathOfAFileIdIsBuiltFromItsParents) {
    make_volume(B, 6);
    mkdir("/a");
    ASSERT_EQ(put_file(c(), "/a/b", "x"), 0u);
    const uint32_t id = entry_of("/a/b")->id;
    char buf[16];
    // The root has no name of its own and gives a single slash.
    ASSERT_EQ(MFM_FAT_GetPathname(c(), MFM_ROOT_ID, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "/");
    ASSERT_EQ(MFM_FAT_GetPathname(c(), id, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "/a/b");
    EXPECT_EQ(MFM_FAT_GetPathname(c(), id, buf, 4), FFS_StatusNameTooLong) << "one byte short of the NUL";
    // "/a/b" is four characters and its NUL makes five, so this is the smallest buffer that will
    // do.
    EXPECT_EQ(MFM_FAT_GetPathname(c(), id, buf, 5), 0u);
    EXPECT_EQ(MFM_FAT_GetPathname(c(), 4321, buf, sizeof buf), FFS_StatusNotFound);
}

} // namespace
