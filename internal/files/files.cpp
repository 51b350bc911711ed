#include "internal/files/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vesk::files {

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", what, path, ErrnoText(err)));
}

// Closes the descriptor and removes the temporary file unless the write got through.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void commit() { committed_ = true; }

private:
    int fd_;
    std::string path_;
    bool committed_ = false;
};

}  // namespace

Result<void> WriteFileAtomic(const std::string& requested, std::string_view data) {
    // Renaming over a symbolic link would replace the link itself; write its target instead.
    std::string path = requested;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
    }
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return Fail("write " + path + ": not a regular file");

    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = (slash == std::string::npos ? "" : dir) + "." + base + ".tmp-XXXXXX";

    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("create temporary file for", path, errno));
    TempFile tmp(fd, tmpl);

    // The temporary file was created 0600 less the umask, as a plain creation would be; a file
    // that existed keeps its mode.
    if (exists && ::fchmod(tmp.fd(), st.st_mode & 07777) != 0) {
        return std::unexpected(sysError("chmod", tmp.path(), errno));
    }

    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(tmp.fd(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sysError("write", tmp.path(), errno));
        done += static_cast<size_t>(n);
    }
    if (::fsync(tmp.fd()) != 0) return std::unexpected(sysError("sync", tmp.path(), errno));
    if (tmp.close() != 0) return std::unexpected(sysError("close", tmp.path(), errno));
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
        return std::unexpected(sysError("rename to", path, errno));
    }
    tmp.commit();

    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(sysError("read", path, err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace vesk::files
