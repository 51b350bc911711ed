// The account file: its exact bytes, its lenient reading and its atomic writing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/acme/acme.hpp"
#include "internal/acme/internal.hpp"
#include "internal/files/files.hpp"
#include "internal/log/log.hpp"

namespace vesk::acme {

namespace json = boost::json;

namespace detail {

std::string GoJsonString(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    auto unicodeEscape = [&](unsigned code) {
        out += "\\u";
        out += kHex[(code >> 12) & 0xf];
        out += kHex[(code >> 8) & 0xf];
        out += kHex[(code >> 4) & 0xf];
        out += kHex[code & 0xf];
    };
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    unicodeEscape(b);
                    break;
                default:
                    if (b < 0x20 || b == 0x7f) {
                        // JSON demands escapes only below 0x20, so 0x7f is copied as it stands.
                        if (b == 0x7f) {
                            out += static_cast<char>(b);
                        } else {
                            unicodeEscape(b);
                        }
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; anything malformed becomes U+FFFD, one byte at a time.
        size_t len = 0;
        unsigned code = 0;
        // The high bits of the lead byte give the sequence length and the rest are the first bits
        // of the code. A stray continuation byte or one from 0xf8 up matches no branch, and its
        // length of 0 marks it malformed.
        if ((b & 0xe0) == 0xc0) {
            len = 2, code = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            len = 3, code = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            len = 4, code = b & 0x07;
        }
        // The length is tested before the loop reads ahead, so a sequence cut off by the end of
        // the text is malformed and never read past the end.
        bool valid = len != 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) valid = false;
            // Each continuation byte adds six bits: c3 a9 starts as 0x03 and becomes 0x03 << 6 |
            // 0x29, which is 0xe9.
            code = (code << 6) | (c & 0x3f);
        }
        if (valid) {
            // Indexed by length, the smallest code that needs that many bytes. It refuses overlong
            // forms: c0 af decodes to 0x2f, below the 0x80 required of two bytes. Surrogates and
            // codes past the Unicode range are refused with it.
            const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (code < minimum[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
                valid = false;
            }
        }
        if (!valid) {
            out += "\\ufffd";
            // Only the lead byte is skipped, so the bytes after it are examined again: e2 82
            // followed by "A" gives two replacement escapes and then the "A".
            ++i;
            continue;
        }
        // These two line separators are legal in JSON but long were not in JavaScript strings, and
        // Go escapes them. Other valid sequences are copied byte for byte.
        if (code == 0x2028 || code == 0x2029) {
            unicodeEscape(code);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace detail

namespace {

// Compact JSON of a parsed value with Go's string escapes, members in their stored order.
void writeJsonValue(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += ',';
                first = false;
                out += detail::GoJsonString(member.key());
                out += ':';
                // Recurses into nested values; the depth is bounded because the value comes from
                // json::parse, which limits nesting.
                writeJsonValue(out, member.value());
            }
            out += '}';
            break;
        }
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v.get_array()) {
                if (!first) out += ',';
                first = false;
                writeJsonValue(out, element);
            }
            out += ']';
            break;
        }
        case json::kind::string:
            // Strings and keys avoid json::serialize, which would leave '<', '>' and '&'
            // unescaped. Numbers, booleans and null have no such characters and take the default
            // branch.
            out += detail::GoJsonString(v.get_string());
            break;
        default:
            out += json::serialize(v);
            break;
    }
}

}  // namespace

// Assembles the text by hand so that the order of members, the omitted ones and the escapes are
// fixed. A change in any of them changes the bytes of the file.
std::string EncodeAccountFile(const AcmeAccount& account) {
    std::string keyPem;
    // An account without a key leaves the PEM text empty, and the key member is still written.
    if (account.Key) {
        if (auto pem = pki::EncodeSec1Pem(account.Key)) keyPem = std::move(*pem);
    }
    std::string out = "{\"email\":" + detail::GoJsonString(account.Email);
    out += ",\"private_key_encoded\":" + detail::GoJsonString(pki::EncodeBase64(keyPem));
    out += ",\"reg\":";
    // An account not yet registered is written with a null "reg", which DecodeAccountFile refuses,
    // so such a file does not load as an account.
    if (!account.Registration) {
        out += "null}";
        return out;
    }
    const RegistrationResource& reg = *account.Registration;
    const AccountBody& body = reg.body;
    out += "{\"body\":{";
    bool first = true;
    // Writes the comma and the name of a body member; the caller appends the value straight after.
    // Names go in unescaped, so they must be plain literals. The shared flag keeps the commas
    // right whichever members are left out.
    auto member = [&](std::string_view key) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
    };
    // From here on, empty or false fields are omitted rather than written as empty values. With
    // only a status and a contact the body holds just those two members.
    if (!body.status.empty()) {
        member("status");
        out += detail::GoJsonString(body.status);
    }
    if (!body.contact.empty()) {
        member("contact");
        out += '[';
        for (size_t i = 0; i < body.contact.size(); ++i) {
            if (i != 0) out += ',';
            out += detail::GoJsonString(body.contact[i]);
        }
        out += ']';
    }
    if (body.termsOfServiceAgreed) {
        member("termsOfServiceAgreed");
        out += "true";
    }
    if (!body.orders.empty()) {
        member("orders");
        out += detail::GoJsonString(body.orders);
    }
    if (body.onlyReturnExisting) {
        member("onlyReturnExisting");
        out += "true";
    }
    // Parsed and written again so that spacing and escapes match the rest: { "a": 1 } becomes
    // {"a":1}. Text that does not parse, or is null, leaves the member out.
    if (!body.externalAccountBinding.empty()) {
        boost::system::error_code ec;
        json::value binding = json::parse(body.externalAccountBinding, ec);
        if (!ec && !binding.is_null()) {
            member("externalAccountBinding");
            writeJsonValue(out, binding);
        }
    }
    out += '}';
    if (!reg.uri.empty()) out += ",\"uri\":" + detail::GoJsonString(reg.uri);
    // Closes "reg" and then the outer object; the body was closed before the optional "uri".
    out += "}}";
    return out;
}

// Reads the members it needs by name and returns an error at the first one that is absent or of
// the wrong type; their order and unknown members do not matter. Orders, onlyReturnExisting and
// the external account binding are not read back.
Result<AcmeAccount> DecodeAccountFile(std::string_view content) {
    boost::system::error_code ec;
    json::value root = json::parse(content, ec);
    if (ec) return Fail("account file is no JSON: " + ec.message());
    // This pointer and those returned by the lookup below point into root, so root must stay alive
    // and unchanged until the values are copied out.
    const json::object* top = root.if_object();
    if (top == nullptr) return Fail("account file is no JSON object");

    // Gives null for an absent key, so each caller handles a missing member and one of the wrong
    // type with the same message.
    auto member = [](const json::object& obj, std::string_view key) -> const json::value* {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &it->value();
    };
    const json::value* reg = member(*top, "reg");
    if (reg == nullptr || !reg->is_object()) return Fail("account file: \"reg\" is no object");
    const json::value* body = member(reg->get_object(), "body");
    if (body == nullptr || !body->is_object()) return Fail("account file: \"body\" is no object");
    const json::value* uri = member(reg->get_object(), "uri");
    if (uri == nullptr || !uri->is_string()) return Fail("account file: \"uri\" is no string");

    RegistrationResource registration;
    registration.uri = std::string(uri->get_string());
    // A registration without its status or contact list is no account this system wrote
    // whole: the load fails and start-up registers a new account, which rewrites the file.
    const json::value* status = member(body->get_object(), "status");
    if (status == nullptr || !status->is_string()) {
        return Fail("account file: \"status\" is no string");
    }
    registration.body.status = std::string(status->get_string());
    const json::value* contact = member(body->get_object(), "contact");
    if (contact == nullptr || !contact->is_array()) {
        return Fail("account file: \"contact\" is no array");
    }
    for (const json::value& entry : contact->get_array()) {
        if (!entry.is_string()) return Fail("account file: \"contact\" holds a non-string");
        registration.body.contact.emplace_back(entry.get_string());
    }
    // Set without looking at the file, so a loaded account has it even if the member was absent,
    // and the next encoding writes it.
    registration.body.termsOfServiceAgreed = true;

    const json::value* keyText = member(*top, "private_key_encoded");
    if (keyText == nullptr || !keyText->is_string()) {
        return Fail("account file: \"private_key_encoded\" is no string");
    }
    const json::value* email = member(*top, "email");
    if (email == nullptr || !email->is_string())
        return Fail("account file: \"email\" is no string");

    // Whatever follows a broken spot of the Base64 text is ignored: the bytes before it are
    // the key's PEM text.
    const std::string pem = pki::DecodeBase64Lenient(keyText->get_string());
    auto key = pki::ParsePrivateKeyPem(pem, pki::KeyBlock::FirstBlock);
    if (!key) return std::unexpected(key.error());
    // EncodeAccountFile stores the key in SEC 1 form, which exists only for elliptic curve keys,
    // so another kind could not be written back.
    if (key->Kind() != pki::KeyKind::Ec) return Fail("account key is no ECDSA key");

    // Put together only after every check has passed, so a failed load never hands out a partly
    // filled account.
    AcmeAccount account;
    account.Email = std::string(email->get_string());
    account.Registration = std::move(registration);
    account.Key = std::move(*key);
    return account;
}

// Encodes the whole account in memory and then replaces the file. A failed write is logged and not
// returned, so the caller carries on with the account it has in memory.
void AcmeAccount::FlushToDisk(const std::string& storage) const {
    if (auto written = files::WriteFileAtomic(storage, EncodeAccountFile(*this)); !written) {
        log::Error("Failed to write ACME account file {}: {}", storage, written.error().message);
    }
}

}  // namespace vesk::acme
