#include "internal/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

constexpr std::string_view kTemporaryInfix = ".tmp-";

// Where a write of `requested` lands: a symbolic link's target, since renaming over the link
// would replace the link itself. The temporary files are named from that path.
struct Target {
    std::string path;
    std::string dir;   // with its trailing slash, or "." for a bare name
    std::string base;  // the file name
};

Target targetOf(const std::string& requested) {
    Target t{requested, "", ""};
    struct stat st {};
    if (::lstat(t.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(t.path.c_str(), resolved) != nullptr) t.path = resolved;
    }
    size_t slash = t.path.rfind('/');
    t.dir = slash == std::string::npos ? "." : t.path.substr(0, slash + 1);
    t.base = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
    return t;
}

// The path of `name` in the target's folder.
std::string besideTarget(const Target& t, std::string_view name) {
    return (t.dir == "." ? "" : t.dir) + std::string(name);
}

// mkostemp's template for a temporary file beside the target.
std::string temporaryTemplate(const Target& t) {
    return besideTarget(t, "." + t.base + std::string(kTemporaryInfix) + "XXXXXX");
}

// The target's folder as messages name it.
std::string folderOf(const Target& t) {
    if (t.dir.size() > 1 && t.dir.back() == '/') return t.dir.substr(0, t.dir.size() - 1);
    return t.dir;
}

// The six characters mkostemp puts in place of the X's.
bool isTemporaryName(std::string_view name, const Target& t) {
    const std::string prefix = "." + t.base + std::string(kTemporaryInfix);
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& requested, std::string_view data) {
    const Target target = targetOf(requested);
    const std::string& path = target.path;
    const std::string& dir = target.dir;
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return Fail("write " + path + ": not a regular file");
    std::string tmpl = temporaryTemplate(target);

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

Result<void> CheckReplaceable(const std::string& requested) {
    const Target target = targetOf(requested);
    struct stat st {};
    if (::stat(target.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return Fail(target.path + ": not a regular file");
    }
    // Creating a file is the honest test: access() says yes to root on a read-only mount, and
    // the temporary's name is one a later start clears away should this process die here.
    std::string tmpl = temporaryTemplate(target);
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("cannot create files in", folderOf(target), errno));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return {};
}

std::vector<std::string> RemoveLeftTemporaries(const std::string& requested) {
    const Target target = targetOf(requested);
    std::vector<std::string> removed;
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, decltype(&::closedir)> listing(::opendir(target.dir.c_str()),
                                                            &::closedir);
        if (!listing) return removed;
        while (const dirent* entry = ::readdir(listing.get())) {
            if (isTemporaryName(entry->d_name, target)) names.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : names) {
        std::string path = besideTarget(target, name);
        // Only plain files: a link or folder of that name is not one of ours.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
            removed.push_back(std::move(path));
        }
    }
    return removed;
}

}  // namespace vesk::files
