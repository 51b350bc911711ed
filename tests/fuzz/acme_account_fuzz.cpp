// The account-file loader on arbitrary input: it must never crash, and whatever it accepts must
// come back the same from a write and a second load.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/acme/acme.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesk::acme;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto account = DecodeAccountFile(text);
    if (!account) return 0;

    // An empty account URL, status or contact list is left out of the file, and a file without
    // one does not load: such an account is registered anew.
    const auto& loaded = *account->Registration;
    if (loaded.uri.empty() || loaded.body.status.empty() || loaded.body.contact.empty()) return 0;

    const std::string written = EncodeAccountFile(*account);
    auto again = DecodeAccountFile(written);
    if (!again) std::abort();  // a file we write must load
    const auto& a = *account->Registration;
    const auto& b = *again->Registration;
    if (again->Email != account->Email || a.uri != b.uri || a.body.status != b.body.status ||
        a.body.contact != b.body.contact || !again->Key.SamePublicKey(account->Key)) {
        std::abort();
    }
    if (EncodeAccountFile(*again) != written) std::abort();  // the bytes are stable
    return 0;
}
