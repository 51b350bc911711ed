#include "internal/body/body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vesk::body {
namespace {

TEST(Body, LargeContentGoesIntoASealedFileWithTheSameBytes) {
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
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 251);
        auto body = Body::Sealed(bytes);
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
        EXPECT_EQ(::pwrite(body->fd(), "x", 1, 0), -1);
        std::string read(c.size, '\0');
        EXPECT_EQ(::pread(body->fd(), read.data(), read.size(), 0), static_cast<ssize_t>(c.size));
        EXPECT_EQ(read, bytes);
    }
}

TEST(Body, FilesStayWithinAQuarterOfTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for what the process has open already, plus the test's own allowance.
    int highest = ::fcntl(0, F_DUPFD, 0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit lowered = saved;
    lowered.rlim_cur = 4 * static_cast<rlim_t>(highest + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t allowance = lowered.rlim_cur / 4;

    const std::string bytes(Body::kFileMinBytes, 'f');
    std::vector<SharedBody> held;
    for (std::size_t i = 0; i < allowance; ++i) {
        held.push_back(Body::Sealed(bytes));
        EXPECT_GE(held.back()->fd(), 0) << i;
    }
    auto beyond = Body::Sealed(bytes);
    EXPECT_EQ(beyond->fd(), -1);
    EXPECT_EQ(*beyond, bytes);
    held.pop_back();  // its place is free again
    EXPECT_GE(Body::Sealed(bytes)->fd(), 0);

    held.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace vesk::body
