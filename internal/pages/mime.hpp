#pragma once

// The MIME table: a file's type by its extension, from a built-in table and the system's MIME
// files. The process-wide table is assembled once, on the first lookup; the pieces below take
// their inputs as arguments so that tests can feed them files of their own.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::pages {

// Two views of one table: extensions as written, and in lower case. A lookup tries the exact
// extension first, then its lower-case form in the lower-case view.
struct MimeTable {
    std::unordered_map<std::string, std::string> exact;
    std::unordered_map<std::string, std::string> lower;

    // Stores `mimeType` for `extension` (with its leading "."); an invalid media type is
    // ignored and false returned. Text types without a charset get "; charset=utf-8".
    bool Add(std::string_view extension, std::string_view mimeType);
    bool Has(std::string_view extension) const { return exact.contains(std::string(extension)); }
    // The type of an extension, or empty.
    std::string Find(std::string_view extension) const;
};

// The glob files tried in order (only the first that opens is read) and the mime.types files
// read, each that opens, when no glob file opens.
struct MimeFiles {
    std::span<const std::string> globs;
    std::span<const std::string> mimeTypes;
};

// The built-in table, then the system files as `files` names them.
MimeTable assembleMimeTable(const MimeFiles& files);

// "." and the text after the last "." of the path; "." and the whole path when it has none.
std::string extensionOf(std::string_view path);

// The type of `path` in `table`, or empty.
std::string mimeTypeIn(const MimeTable& table, std::string_view path);

// A media type after Go's mime.ParseMediaType rules: a token, optionally "/" and a token, then
// "; name=value" parameters (a value a token or a quoted string; one trailing ";" allowed).
struct MediaType {
    std::string type;                                             // lower case, without parameters
    std::vector<std::pair<std::string, std::string>> parameters;  // names in lower case
};
// False for a text that is no valid media type.
bool parseMediaType(std::string_view text, MediaType& out);
// The type and its parameters sorted by name: "type/sub; a=1; b=\"x y\"".
std::string formatMediaType(const MediaType& mediaType);

}  // namespace vesk::pages
