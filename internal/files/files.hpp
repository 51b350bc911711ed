#pragma once

// Whole-file reads and writes for the files the system keeps (the certificate store, the ACME
// account) and the system files it consults.

#include <string>
#include <string_view>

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

}  // namespace vesk::files
