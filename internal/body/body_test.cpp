/*
 * Builds bodies around the size at which content moves to a sealed file, then reads them back
 * through the body and, for files, through the descriptor too. The tests that count places rely on
 * a body's destruction to return its place, so the scope and order in which bodies die are part of
 * what is checked. The descriptor limit is changed for the whole process and put back within its
 * test.
 */
#include "internal/body/body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/cache/heap.hpp"

namespace vesk::body {
namespace {

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes. Adding i / 251 shifts later blocks, so
    // byte 0 is 0, byte 256 is 1 and byte 4096 is 16, and a page read from the wrong offset shows
    // up.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(Body, LargeContentGoesIntoASealedFileWithTheSameBytes) {
    auto files = std::make_shared<FileAllowance>(8);
    struct Case {
        std::size_t size;
        bool inFile;
    } cases[] = {
        {0, false},
        {Body::kFileMinBytes - 1, false},
        {Body::kFileMinBytes, true},
        {3 * 1024 * 1024 + 17, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = patterned(c.size);
        auto body = Body::Sealed(bytes, files);
        EXPECT_EQ(*body, bytes);
        EXPECT_EQ(body->fd() >= 0, c.inFile);
        if (!c.inFile) {
            EXPECT_EQ(body->InMemory(), bytes);
            continue;
        }
        EXPECT_TRUE(body->InMemory().empty());
        // Nothing can change the file under the replies that send it.
        int seals = ::fcntl(body->fd(), F_GET_SEALS);
        EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
                  F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        // The write seal makes the kernel refuse this; had it gone through, the read below would
        // differ in its first byte, which the pattern sets to 0.
        EXPECT_EQ(::pwrite(body->fd(), "x", 1, 0), -1);
        std::string read(c.size, '\0');
        EXPECT_EQ(::pread(body->fd(), read.data(), read.size(), 0), static_cast<ssize_t>(c.size));
        EXPECT_EQ(read, bytes);
    }
    // Each body died at the end of its pass, so the places taken by the two file cases are back.
    EXPECT_EQ(files->Held(), 0u);
}

TEST(Body, WithoutAnAllowanceLargeContentStaysInMemory) {
    const std::string bytes = patterned(Body::kFileMinBytes);
    auto body = Body::Sealed(bytes, nullptr);
    EXPECT_EQ(body->fd(), -1);
    EXPECT_EQ(*body, bytes);
}

TEST(Body, FilesStayWithinTheirAllowanceAndGiveTheirPlaceBack) {
    auto files = std::make_shared<FileAllowance>(3);
    auto others = std::make_shared<FileAllowance>(1);
    const std::string bytes(Body::kFileMinBytes, 'f');
    std::vector<SharedBody> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Body::Sealed(bytes, files));
        EXPECT_GE(held.back()->fd(), 0) << i;
    }
    EXPECT_EQ(files->Held(), 3u);
    auto beyond = Body::Sealed(bytes, files);
    EXPECT_EQ(beyond->fd(), -1);
    EXPECT_EQ(*beyond, bytes);
    EXPECT_EQ(files->Held(), 3u);
    // Another allowance is counted apart.
    EXPECT_GE(Body::Sealed(bytes, others)->fd(), 0);

    held.pop_back();  // its place is free again
    EXPECT_EQ(files->Held(), 2u);
    held.push_back(Body::Sealed(bytes, files));
    EXPECT_GE(held.back()->fd(), 0);

    // Bodies outlive whoever made the allowance: they hold it themselves.
    std::weak_ptr<FileAllowance> watch = files;
    files.reset();
    EXPECT_FALSE(watch.expired());
    held.clear();
    // `beyond` is still alive here, so this also shows that a body that fell back to memory keeps
    // no share in the allowance.
    EXPECT_TRUE(watch.expired());
}

TEST(Body, HeldBytesCountTheHeapBlockOrWholePagesOfTheFile) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t shared = cache::SharedBlockBytes<Body>();
    auto files = std::make_shared<FileAllowance>(4);
    struct Case {
        std::size_t size;
        std::size_t fileBytes;  // 0: in memory
    } cases[] = {
        {Body::kFileMinBytes - 1, 0},
        {16 * page, 16 * page},
        {16 * page + 1, 17 * page},
    };
    // With 4096-byte pages the file cases are 65536 bytes, counted as they are, and 65537 bytes,
    // counted as 69632 because the extra byte takes a whole page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto body = Body::Sealed(std::string(c.size, 'h'), files);
        ASSERT_EQ(body->fd() >= 0, c.fileBytes > 0);
        if (c.fileBytes > 0) {
            EXPECT_EQ(body->HeldBytes(), shared + c.fileBytes);
        } else {
            // The string's own block, at least its bytes, beside the shared block.
            EXPECT_GT(body->HeldBytes(), shared + c.size);
            EXPECT_EQ(body->HeldBytes(), shared + cache::HeapBytes(body->InMemory()));
        }
    }
    // Small text inside the string object holds no heap block of its own.
    EXPECT_EQ(Body::Of("tiny")->HeldBytes(), shared);
}

TEST(FileAllowance, AQuarterOfTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Only the soft limit moves, so the saved one can be restored without privilege. From 403 the
    // expected quarter is 100, rounded down; a limit already lower is kept.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 403);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t quarter = FileAllowance::QuarterOfDescriptorLimit();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(quarter, lowered.rlim_cur / 4);
}

}  // namespace
}  // namespace vesk::body
