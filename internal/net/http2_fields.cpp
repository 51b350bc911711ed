#include <nghttp2/nghttp2.h>

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "internal/net/detail/http2_session.hpp"
#include "internal/net/http2.hpp"

namespace vesk::net::detail {

namespace {

// The status and text of a request the server answers itself, as HTTP/1.x words them.
std::pair<unsigned, SharedBody> rejectionReply(Rejection rejection) {
    static const auto badRequest = Body::Of("400 Bad Request");
    static const auto tooLarge = Body::Of("431 Request Header Fields Too Large");
    if (rejection == Rejection::HeaderTooLarge) {
        return {431, tooLarge};
    }
    return {400, badRequest};
}

// Fields that describe the HTTP/1.x connection, not the message; RFC 9113 8.2.2 makes a
// message carrying them malformed. Content-Length is the server's to set.
bool droppedField(std::string_view name) {
    for (std::string_view dropped : {"connection", "keep-alive", "proxy-connection",
                                     "transfer-encoding", "upgrade", "te", "content-length"}) {
        if (beast::iequals(name, dropped)) {
            return true;
        }
    }
    return !name.empty() && name[0] == ':';
}

void appendLower(std::string& out, std::string_view text) {
    for (char c : text) {
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
}

// RFC 9113 8.2.1: a value carries no CR, LF or NUL and no surrounding blanks; as for
// HTTP/1.x, line breaks become blanks instead of failing the response.
void appendValue(std::string& out, std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') {
            out[i] = ' ';
        }
    }
}

}  // namespace

void Http2Session::reject(Http2Stream& st, Rejection rejection) {
    auto [status, text] = rejectionReply(rejection);
    st.response.status = status;
    st.response.headers.clear();
    st.response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    st.response.body = std::move(text);
    respond(st);
}

void Http2Session::respond(Http2Stream& st) {
    const Response& response = st.response;
    unsigned status = response.status;
    // RFC 9110 6.4.1: no content with 204 and 304; HEAD gets the length but no body.
    bool bodyAllowed = status != 204 && status != 304;
    bool streamed = response.bodySource != nullptr;
    std::optional<std::uint64_t> bodySize = streamed        ? response.bodySource->Length()
                                            : response.body ? response.body->size()
                                                            : 0;
    bool bodyFollows = bodyAllowed && (streamed || *bodySize > 0) && st.request.method != "HEAD";
    if (streamed && !bodyFollows) {
        st.response.bodySource.reset();  // HEAD, 204, 304: the head says it all
    }

    // Every name and value goes into one text first; nghttp2 copies the fields on submit.
    fieldText_.clear();
    fieldLengths_.clear();
    auto field = [this](std::size_t start) { fieldLengths_.push_back(fieldText_.size() - start); };
    std::size_t start = fieldText_.size();
    fieldText_.append(":status");
    field(start);
    start = fieldText_.size();
    char digits[24];
    fieldText_.append(digits, std::to_chars(digits, digits + sizeof(digits), status).ptr);
    field(start);
    bool dateSet = false;
    for (const auto& [name, value] : response.headers) {
        if (droppedField(name)) {
            continue;
        }
        start = fieldText_.size();
        appendLower(fieldText_, name);
        if (nghttp2_check_header_name(
                reinterpret_cast<const std::uint8_t*>(fieldText_.data() + start),
                fieldText_.size() - start) == 0) {
            fieldText_.resize(start);  // a name HTTP/2 cannot carry would fail the response
            continue;
        }
        field(start);
        dateSet = dateSet || beast::iequals(name, "date");
        start = fieldText_.size();
        appendValue(fieldText_, value);
        field(start);
    }
    if (!dateSet) {
        start = fieldText_.size();
        fieldText_.append("date");
        field(start);
        start = fieldText_.size();
        fieldText_.append(CurrentHttpDate());
        field(start);
    }
    if (bodyAllowed && bodySize) {
        start = fieldText_.size();
        fieldText_.append("content-length");
        field(start);
        start = fieldText_.size();
        fieldText_.append(digits, std::to_chars(digits, digits + sizeof(digits), *bodySize).ptr);
        field(start);
    }

    thread_local std::vector<nghttp2_nv> fields;
    fields.clear();
    auto* text = reinterpret_cast<std::uint8_t*>(fieldText_.data());
    for (std::size_t i = 0; i + 1 < fieldLengths_.size(); i += 2) {
        std::size_t nameLength = fieldLengths_[i];
        std::size_t valueLength = fieldLengths_[i + 1];
        fields.push_back({text, text + nameLength, nameLength, valueLength, NGHTTP2_NV_FLAG_NONE});
        text += nameLength + valueLength;
    }

    nghttp2_data_provider provider{};
    if (bodyFollows) {
        st.responding = true;
        ++responding_;
        st.bodyOffset = 0;
        provider.source.ptr = &st;
        provider.read_callback = streamed ? &Http2Callbacks::readSource : &Http2Callbacks::readBody;
    }
    if (nghttp2_submit_response(session_, st.id, fields.data(), fields.size(),
                                bodyFollows ? &provider : nullptr) != 0) {
        // Out of memory: the stream must not wait for an answer that never comes, nor the
        // connection's watch for a body that is not on its way.
        if (bodyFollows) {
            st.responding = false;
            --responding_;
        }
        st.response.bodySource.reset();
        resetStream(st, NGHTTP2_INTERNAL_ERROR);
    }
}

}  // namespace vesk::net::detail
