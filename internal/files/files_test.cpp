/*
 * Runs the file functions against a real folder and checks both what they return and what is left
 * on disk. Each test starts in the empty folder its fixture makes, lays out files, folders and
 * links with the standard library, then makes the call under test. Where a call may create or
 * delete files, the folder's full listing is compared afterwards, so a stray probe file or a
 * wrongly removed neighbour fails the test too.
 */
#include "internal/files/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/files/testing/scratch_dir.hpp"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

class FilesOnDisk : public files::testing::ScratchDir {
protected:
    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            out.push_back(e.path().filename().string());
        }
        // directory_iterator promises no order, and the tests compare whole vectors.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FilesOnDisk, OnlyTheWritesOwnTemporariesAreRemoved) {
    // The pattern is "." + "certs.json" + ".tmp-" (16 characters) and then exactly six letters or
    // digits, so 22 in all.
    const std::vector<std::string> ours = {".certs.json.tmp-Ab3dE9", ".certs.json.tmp-000000"};
    const std::vector<std::string> others = {
        "certs.json",
        ".certs.json.tmp-Ab3dE",    // one short
        ".certs.json.tmp-Ab3dE9x",  // one long
        ".certs.json.tmp-Ab3d.9",   // not mkostemp's alphabet
        "certs.json.tmp-Ab3dE9",    // no leading dot
        ".acme.json.tmp-Ab3dE9",    // another file's
        ".certs.jsonx.tmp-Ab3dE9",
        ".certs.json.corrupt-20261221T180000Z",
    };
    for (const auto& n : ours) std::ofstream(path(n)) << "secret";
    for (const auto& n : others) std::ofstream(path(n)) << "keep";
    // "Folder" and "Link00" are six alphanumerics each, so both names pass the pattern and only
    // the file type spares them. The link points to a regular file: it stays because lstat looks
    // at the link itself, where stat would follow it.
    fs::create_directory(path(".certs.json.tmp-Folder"));
    fs::create_symlink(path("certs.json"), path(".certs.json.tmp-Link00"));

    std::vector<std::string> removed = RemoveLeftTemporaries(path("certs.json"));
    std::sort(removed.begin(), removed.end());
    // Sorted, "000000" comes before "Ab3dE9", hence ours[1] first.
    EXPECT_EQ(removed, (std::vector<std::string>{path(ours[1]), path(ours[0])}));
    std::vector<std::string> left = others;
    left.push_back(".certs.json.tmp-Folder");
    left.push_back(".certs.json.tmp-Link00");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(dir_), left);
}

TEST_F(FilesOnDisk, ALinkedFilesTemporariesAreBesideItsTarget) {
    // The write goes to the link's target, and so do its temporaries.
    fs::create_directory(path("real"));
    std::ofstream(path("real/store.json")) << "{}";
    fs::create_symlink(path("real/store.json"), path("certs.json"));
    std::ofstream(path("real/.store.json.tmp-Ab3dE9")) << "secret";
    std::ofstream(path(".certs.json.tmp-Ab3dE9")) << "not of this write";

    EXPECT_EQ(RemoveLeftTemporaries(path("certs.json")),
              std::vector<std::string>{path("real/.store.json.tmp-Ab3dE9")});
    EXPECT_TRUE(fs::exists(path(".certs.json.tmp-Ab3dE9")));
    ASSERT_TRUE(CheckReplaceable(path("certs.json")).has_value());
    // Holds only if the leftover was removed and CheckReplaceable also deleted the probe file it
    // creates beside the link's target.
    EXPECT_EQ(names(path("real")), std::vector<std::string>{"store.json"});
}

TEST_F(FilesOnDisk, ReplaceableMeansTheFolderTakesANewFile) {
    std::ofstream(path("plain")) << "x";
    EXPECT_TRUE(CheckReplaceable(path("new.json")).has_value());
    EXPECT_TRUE(CheckReplaceable(path("plain")).has_value());
    EXPECT_EQ(names(dir_), std::vector<std::string>{"plain"});

    auto missing = CheckReplaceable(path("none/new.json"));
    // ASSERT rather than EXPECT: calling error() on a result that holds a value is undefined, so
    // the test has to stop here.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "cannot create files in " + path("none") + ": no such file or directory");
    // The folder is turned down by its file type, before a probe file is tried.
    auto folder = CheckReplaceable(dir_.string());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, dir_.string() + ": not a regular file");

    // Without write permission on the folder; root passes that check, so only for others.
    if (::geteuid() != 0) {
        // Mode 0500 still lets the path be looked up, so the failure comes from creating the probe
        // file.
        fs::create_directory(path("locked"));
        ::chmod(path("locked").c_str(), 0500);
        auto locked = CheckReplaceable(path("locked/new.json"));
        ::chmod(path("locked").c_str(), 0700);
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error().message,
                  "cannot create files in " + path("locked") + ": permission denied");
    }
}

TEST_F(FilesOnDisk, ReadGivesBackWhatWasWrittenByteForByte) {
    // Empty, NUL bytes and line ends kept, and more than one read's worth of data.
    std::string big(200000, 'x');
    // Puts 201 different byte values into the text, starting with NUL at index 0. With ReadFile's
    // 65536-byte buffer, 200000 bytes take at least four reads.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 256);
    // The length 5 is needed, as a plain literal would end at the NUL and give "a". The empty
    // content creates the file; the later two replace it.
    for (const std::string& content : {std::string(), std::string("a\0b\r\n", 5), big}) {
        ASSERT_TRUE(WriteFileAtomic(path("f"), content).has_value());
        auto read = ReadFile(path("f"));
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, content);
    }
}

TEST_F(FilesOnDisk, ReadFailuresNameTheStepThePathAndTheReason) {
    std::filesystem::create_directory(path("dir"));
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {path("missing"), "open " + path("missing") + ": no such file or directory"},
        {path("missing/below"), "open " + path("missing/below") + ": no such file or directory"},
        // Opening a folder works; reading it is what fails.
        {path("dir"), "read " + path("dir") + ": is a directory"},
    };
    for (const Case& c : cases) {
        auto read = ReadFile(c.path);
        ASSERT_FALSE(read.has_value()) << c.path;
        EXPECT_EQ(read.error().message, c.message);
    }
}

TEST(ErrnoText, LowerCasesOnlyTheFirstLetter) {
    // Expected texts are glibc's wording with the first letter lowered: "No such file or
    // directory" becomes "no such file or directory".
    EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
    EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(ErrnoText(ENOTCONN), "transport endpoint is not connected");
}

}  // namespace
}  // namespace vesk::files
