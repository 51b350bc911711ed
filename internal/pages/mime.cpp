/*
 * Maps a path to a media type by its extension and builds the table used for that.
 * assembleMimeTable starts from the built-in entries and adds the system files through
 * MimeTable::Add, which checks each type with parseMediaType and, for text types without a
 * charset, rewrites it with formatMediaType. The two kinds of file differ in who wins: a glob line
 * gives way to an extension already stored, a mime.types line replaces it. MimeTypeOf builds one
 * table under a once flag and from then on only reads it.
 */
#include "internal/pages/mime.hpp"

#include <algorithm>
#include <mutex>
#include <ranges>
#include <set>

#include "internal/files/files.hpp"
#include "internal/pages/pages.hpp"

#ifndef VESK_MIME_TYPES_FILE
#define VESK_MIME_TYPES_FILE ""
#endif

namespace vesk::pages {

namespace {

struct BuiltIn {
    const char* extension;
    const char* type;
};

// These go into both maps directly, not through Add, so an entry must already have what Add would
// supply: a valid type, the charset on text types, and an extension in lower case with its dot.
constexpr BuiltIn kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// A fixed ASCII set, so the result does not depend on the locale. '\r' is in it, which lets a
// mime.types line with a "\r\n" end split like any other.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isTokenChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// An empty text is no token, which makes formatMediaType write an empty value as a pair of quotes.
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Splits off the longest run of token characters.
std::string_view consumeToken(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    std::string_view token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A token, or a quoted string with backslash escapes; false when neither is there.
bool consumeValue(std::string_view& s, std::string& value) {
    if (s.empty()) return false;
    if (s.front() != '"') {
        std::string_view token = consumeToken(s);
        value.assign(token);
        return !token.empty();
    }
    // Collected apart so that an unterminated string leaves both `value` and `s` untouched. From
    // "a\"b"; c=d the value is a"b and `s` is left at ; c=d.
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            value = std::move(out);
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (c == '\r' || c == '\n') {
            return false;
        } else {
            out.push_back(c);
        }
    }
    return false;  // unterminated
}

// The lines of a text file, without their line ends.
auto lines(std::string_view text) {
    // The pieces are computed lazily and point into `text`, so its owner must outlive the loop;
    // both loaders hold it in `content`.
    return std::views::split(text, '\n') | std::views::transform([](auto line) {
               return std::string_view(line.begin(), line.end());
           });
}

// The "weight:type:glob[:more]" lines of a shared MIME-info glob file. False when the file
// cannot be opened.
bool loadGlobsFile(const std::string& fileName, MimeTable& table) {
    auto content = files::ReadFile(fileName);
    if (!content) return false;
    for (std::string_view line : lines(*content)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        // Empty fields are kept, so positions stay fixed: ":image/x:*.now" gives an empty weight
        // in fields[0], not the type.
        for (;;) {
            size_t colon = rest.find(':');
            fields.push_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // The size test on the glob refuses "*.", which would store a bare "." as an extension.
        // The empty test on the weight must come before front() is called on it in the next line.
        if (fields.size() < 3 || fields[0].empty() || fields[2].size() < 3) continue;
        if (fields[0].front() == '#' || !fields[2].starts_with("*.")) continue;
        std::string_view extension = fields[2].substr(1);
        // Real globs ("*.[ch]", "*.~?") are no plain extensions.
        if (extension.find_first_of("?*[") != std::string_view::npos) continue;
        // The file is ordered by weight, and the built-in table comes first: the first
        // type seen for an extension stays.
        if (table.Has(extension)) continue;
        table.Add(extension, fields[1]);
    }
    return true;
}

// The "type ext ext ..." lines of a mime.types file; a missing file is passed over.
void loadMimeTypesFile(const std::string& fileName, MimeTable& table) {
    auto content = files::ReadFile(fileName);
    if (!content) return;
    for (std::string_view line : lines(*content)) {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        for (;;) {
            // Runs of blanks count as one separator, so no field is ever empty and front() below
            // is valid.
            rest = trimLeft(rest);
            if (rest.empty()) break;
            size_t end = 0;
            while (end < rest.size() && !isSpace(rest[end])) ++end;
            fields.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (fields.size() < 2 || fields[0].front() == '#') continue;
        for (size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].front() == '#') break;
            // The file lists extensions without the dot. Add overwrites, so a later line or file
            // wins, over the built-in table too.
            table.Add("." + std::string(fields[i]), fields[0]);
        }
    }
}

}  // namespace

bool parseMediaType(std::string_view text, MediaType& out) {
    // Without a ";" find gives npos, `base` is the whole text and `params` is empty. Otherwise
    // `params` keeps the ";" at its front, where the loop below expects it.
    std::string_view base = text.substr(0, text.find(';'));
    std::string_view params = text.substr(base.size());
    std::string type = toLower(trim(base));

    std::string_view rest(type);
    if (consumeToken(rest).empty()) return false;
    if (!rest.empty()) {
        if (rest.front() != '/') return false;
        rest.remove_prefix(1);
        if (consumeToken(rest).empty() || !rest.empty()) return false;
    }

    std::vector<std::pair<std::string, std::string>> parameters;
    std::set<std::string> seen;
    for (;;) {
        params = trimLeft(params);
        if (params.empty()) break;
        // Every parameter starts with ";"; a lone trailing ";" is tolerated.
        if (params.front() != ';') return false;
        std::string_view p = trimLeft(params.substr(1));
        if (p.empty()) break;
        std::string name = toLower(consumeToken(p));
        if (name.empty()) return false;
        p = trimLeft(p);
        if (p.empty() || p.front() != '=') return false;
        p = trimLeft(p.substr(1));
        std::string value;
        if (!consumeValue(p, value)) return false;
        if (!seen.insert(name).second) return false;  // duplicate parameter name
        parameters.emplace_back(std::move(name), std::move(value));
        // `p` now stands right after the value, so the next round accepts only blanks, a ";" or
        // the end: "a/b; c=d e" fails at the "e".
        params = p;
    }
    // Written only here, so a refused text leaves `out` as it was.
    out.type = std::move(type);
    out.parameters = std::move(parameters);
    return true;
}

std::string formatMediaType(const MediaType& mediaType) {
    std::string out = mediaType.type;
    auto parameters = mediaType.parameters;
    std::sort(parameters.begin(), parameters.end());
    for (const auto& [name, value] : parameters) {
        out += "; ";
        out += name;
        out += '=';
        if (isToken(value)) {
            out += value;
            continue;
        }
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

bool MimeTable::Add(std::string_view extension, std::string_view mimeType) {
    MediaType parsed;
    if (!parseMediaType(mimeType, parsed)) return false;
    std::string stored(mimeType);
    bool hasCharset = std::any_of(parsed.parameters.begin(), parsed.parameters.end(),
                                  [](const auto& p) { return p.first == "charset"; });
    // Only this case is rewritten, which also lower-cases the type and sorts its parameters:
    // "text/CSV" is stored as "text/csv; charset=utf-8", while "image/PNG" stays as written.
    if (stored.starts_with("text/") && !hasCharset) {
        parsed.parameters.emplace_back("charset", "utf-8");
        stored = formatMediaType(parsed);
    }
    exact[std::string(extension)] = stored;
    // When extensions differ only in case, the last one added holds this slot; Find tries `exact`
    // first, so each spelling still gets its own type.
    lower[toLower(extension)] = std::move(stored);
    return true;
}

std::string MimeTable::Find(std::string_view extension) const {
    if (auto it = exact.find(std::string(extension)); it != exact.end()) return it->second;
    if (auto it = lower.find(toLower(extension)); it != lower.end()) return it->second;
    return {};
}

MimeTable assembleMimeTable(const MimeFiles& files) {
    MimeTable table;
    for (const BuiltIn& entry : kBuiltIn) {
        table.exact[entry.extension] = entry.type;
        table.lower[entry.extension] = entry.type;
    }
    for (const std::string& fileName : files.globs) {
        if (loadGlobsFile(fileName, table)) return table;
    }
    for (const std::string& fileName : files.mimeTypes) {
        if (!fileName.empty()) loadMimeTypesFile(fileName, table);
    }
    return table;
}

std::string extensionOf(std::string_view path) {
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "." + std::string(path);
    return std::string(path.substr(dot));
}

std::string mimeTypeIn(const MimeTable& table, std::string_view path) {
    return table.Find(extensionOf(path));
}

std::string MimeTypeOf(std::string_view path) {
    // Callers that arrive while the first is still reading the files wait for it; later changes to
    // those files go unnoticed until the process restarts.
    static std::once_flag once;
    static const MimeTable* table = nullptr;
    std::call_once(once, [] {
        static const std::string globs[] = {"/usr/local/share/mime/globs2",
                                            "/usr/share/mime/globs2"};
        // Listed from weakest to strongest: each file that opens overrides the extensions of those
        // before it.
        static const std::string mimeTypes[] = {VESK_MIME_TYPES_FILE, "/etc/mime.types",
                                                "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                                "/etc/httpd/conf/mime.types"};
        // Lives for the whole process; lookups never lock after this.
        table = new MimeTable(assembleMimeTable({globs, mimeTypes}));
    });
    return mimeTypeIn(*table, path);
}

}  // namespace vesk::pages
