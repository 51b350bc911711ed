/*
 * Encrypts short texts with AES-256-GCM under one key and turns them into prefixed base64, and
 * reverses that. A Sealer comes from FromKey, which checks the key's length, or from FromFile,
 * which checks the file's mode first and then goes through FromKey. Seal and Open share one byte
 * layout under the base64: nonce, ciphertext, tag. The context is authenticated but not stored, so
 * Open needs the same context that Seal was given.
 */
#include "internal/state/seal.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/files/files.hpp"
#include "internal/pki/pki.hpp"

namespace vesk::state {

namespace {

constexpr std::string_view kPrefix = "sealed1:";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct FreeCipher {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeCipher>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<Sealer> Sealer::FromKey(std::string_view key) {
    if (key.size() != kKeySize) {
        return Fail("the key must be " + std::to_string(kKeySize) + " bytes, not " +
                    std::to_string(key.size()));
    }
    return Sealer(std::string(key));
}

Result<Sealer> Sealer::FromFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoText(errno));
    // Any group or other bit refuses the file before it is read: 0640 & 077 leaves 040, while 0600
    // and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        return Fail("others than its owner may read or write it (mode 0600 wanted)");
    }
    auto content = files::ReadFile(path);
    if (!content) return std::unexpected(content.error());
    return FromKey(*content);
}

// Looks at the prefix alone; a text that passes may still fail to open.
bool Sealer::IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

std::string Sealer::Seal(std::string_view plain, std::string_view context) const {
    // GCM ciphertext is as long as its plaintext, so the final size is known up front: 5 bytes of
    // text take 12 + 5 + 16 = 33.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // A random nonce per seal: with 96 bits, a repeat under one key is out of reach for the
    // few thousand keys a cluster ever seals.
    bool ok =
        ctx && RAND_bytes(bytes(out), kNonceSize) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(out)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(context),
                          static_cast<int>(context.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes(out) + kNonceSize + plain.size()) == 1;
    if (!ok) throw std::runtime_error("AES-256-GCM sealing failed");
    return std::string(kPrefix) + pki::EncodeBase64(out);
}

Result<std::string> Sealer::Open(std::string_view sealed, std::string_view context) const {
    if (!IsSealed(sealed)) return Fail("not a sealed text");
    auto raw = pki::DecodeBase64(sealed.substr(kPrefix.size()));
    // The shortest valid input is 28 bytes, an empty text sealed. Without this check the unsigned
    // subtraction below would wrap around to a huge size.
    if (!raw || raw->size() < kNonceSize + kTagSize) return Fail("not a sealed text");
    const size_t n = raw->size() - kNonceSize - kTagSize;
    std::string plain(n, '\0');
    std::string tag = raw->substr(kNonceSize + n);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The context goes in before the ciphertext, as in Seal. The tag is compared only in the final
    // call, so until that succeeds the decrypted bytes are unverified and must not be returned.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(*raw)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(context),
                          static_cast<int>(context.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len,
                          bytes(std::string_view(*raw).substr(kNonceSize, n)),
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) == 1;
    // A wrong key, a different context and altered bytes all end here, and GCM cannot tell them
    // apart.
    if (!ok) return Fail("it does not open with this key");
    return plain;
}

}  // namespace vesk::state
