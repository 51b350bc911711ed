#pragma once

// Private keys sealed for the shared database: AES-256-GCM under a key that every instance of
// the cluster reads from the same file, so that a dump or a backup of the database holds no
// private key in clear.

#include <string>
#include <string_view>

#include "internal/error/error.hpp"

namespace vesk::state {

class Sealer {
public:
    static constexpr size_t kKeySize = 32;

    // The key from a file of exactly 32 bytes that only its owner may read or write.
    static Result<Sealer> FromFile(const std::string& path);
    // `key` must be kKeySize bytes.
    static Result<Sealer> FromKey(std::string_view key);

    // "sealed1:" and the Base64 of nonce, ciphertext and tag. `context` (the record's name) is
    // bound to the text, so a sealed key moved to another record does not open.
    std::string Seal(std::string_view plain, std::string_view context) const;
    // The plain text of a Seal with the same key and context; fails for anything else.
    Result<std::string> Open(std::string_view sealed, std::string_view context) const;

    // Whether `text` is a sealed text (whichever key sealed it).
    static bool IsSealed(std::string_view text);

private:
    explicit Sealer(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

}  // namespace vesk::state
