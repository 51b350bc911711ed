#include "internal/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::files {
namespace {

class FilesOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(FilesOnDisk, ReadGivesBackWhatWasWrittenByteForByte) {
    // Empty, NUL bytes and line ends kept, and more than one read's worth of data.
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 256);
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
    EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
    EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(ErrnoText(ENOTCONN), "transport endpoint is not connected");
}

}  // namespace
}  // namespace vesk::files
