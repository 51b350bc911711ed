#pragma once

// Whole-file reads and writes for the files the system keeps (the certificate store, the ACME
// account) and the system files it consults.

#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::files {

// Replaces the file at `path` with `data` atomically: a temporary file in the same folder,
// flushed to disk and renamed over the target, so an interrupted or failed write never leaves a
// truncated file behind. A new file gets mode 0600 (less the umask), an existing one keeps its
// mode. A symbolic link is followed, so the link stays.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// The whole content of the file at `path`. Fails with "open <path>: <reason>" or
// "read <path>: <reason>", the reason in ErrnoText's words.
Result<std::string> ReadFile(const std::string& path);

// Whether WriteFileAtomic could replace the file at `path`: its folder takes a new file (one is
// created and removed there) and the path is no folder or other non-regular file. For checks
// at start, so that a write that would fail shows before the first one is needed.
Result<void> CheckReplaceable(const std::string& path);

// Removes the temporary files that WriteFileAtomic of `path` leaves behind when its process is
// killed mid-write (regular files of exactly its temporary name pattern, beside the link's
// target for a link), and gives back their paths. Start-up only: a write of `path` running
// meanwhile would lose its temporary.
std::vector<std::string> RemoveLeftTemporaries(const std::string& path);

}  // namespace vesk::files
