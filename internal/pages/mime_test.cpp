/*
 * Checks extension extraction, table assembly, the media type grammar and MimeTable::Add on inputs
 * of its own. assembleMimeTable is given either no files or files written to a temporary
 * directory, and MimeTypeOf with its process-wide table is not called, so the MIME files of the
 * machine do not influence a result. The tests run tables of cases in loops, with a trace that
 * names the case that failed.
 */
#include "internal/pages/mime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::pages {
namespace {

namespace fs = std::filesystem;

struct TypeCase {
    const char* name;
    const char* path;
    const char* type;
};

// Looks up whole paths, so extensionOf and Find are tested along with the table. A mismatch does
// not stop the loop: the remaining cases still run.
void expectTypes(const MimeTable& table, const std::vector<TypeCase>& cases) {
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mimeTypeIn(table, c.path), c.type) << "path " << c.path;
    }
}

class MimeFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place with the name it made, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vesk-mime-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is handed out. Binary mode keeps "\r\n" and a missing
        // last line feed as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string missing(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// The result is a key for the table, not always a real extension. In "v1.2/README" the last dot
// belongs to the directory, which gives ".2/README"; "file." gives ".", a key that neither loader
// stores.
TEST(MimeExtension, TakesTextAfterTheLastDotOrTheWholePath) {
    struct Case {
        const char* path;
        const char* extension;
    } cases[] = {
        {"index.html", ".html"},
        {"a/b/style.min.css", ".css"},
        {"json", ".json"},                // no dot: the whole path
        {"docs/README", ".docs/README"},  // no dot anywhere: the whole path, directories too
        {"v1.2/README", ".2/README"},     // the last dot lies in a directory name
        {"dir/", ".dir/"},
        {"file.", "."},
        {".hidden", ".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(extensionOf(c.path), c.extension);
    }
}

TEST(MimeBuiltIn, TypesWithoutAnySystemFile) {
    // Two empty lists: neither file loop runs, and the table is exactly the built-in one.
    MimeTable table = assembleMimeTable({});
    // "LOGO.PNG" misses ".PNG" in the exact view and is found as ".png" in the lower-case one.
    // "v1.png/README" yields ".png/README", which matches nothing although it begins with a known
    // extension.
    expectTypes(table, {
                           {"html", "index.html", "text/html; charset=utf-8"},
                           {"htm", "a/b.htm", "text/html; charset=utf-8"},
                           {"css", "s.css", "text/css; charset=utf-8"},
                           {"js", "app.js", "text/javascript; charset=utf-8"},
                           {"mjs", "m.mjs", "text/javascript; charset=utf-8"},
                           {"json", "d.json", "application/json"},
                           {"xml", "feed.xml", "text/xml; charset=utf-8"},
                           {"svg", "logo.svg", "image/svg+xml"},
                           {"wasm", "x.wasm", "application/wasm"},
                           {"avif", "p.avif", "image/avif"},
                           {"webp", "p.webp", "image/webp"},
                           {"jpeg", "p.jpeg", "image/jpeg"},
                           {"jpg", "p.jpg", "image/jpeg"},
                           {"gif", "p.gif", "image/gif"},
                           {"pdf", "p.pdf", "application/pdf"},
                           {"upper case through the lower-case lookup", "LOGO.PNG", "image/png"},
                           {"mixed case", "Index.HtMl", "text/html; charset=utf-8"},
                           {"top-level file named like an extension", "json", "application/json"},
                           {"unknown extension", "a.unknownext", ""},
                           {"file without dot in a directory", "docs/README", ""},
                           {"dot in a directory name", "v1.png/README", ""},
                           {"path ending in slash", "blog/", ""},
                       });
}

TEST_F(MimeFilesTest, GlobsLinesAndTheirSkipRules) {
    // A refused line mostly has an extension to itself, so taking it by mistake would show as a
    // type where none is expected. The "#50" line is otherwise well formed: only its "#" keeps it
    // out.
    std::string globs = write("globs2",
                              "# weight:type:glob\n"
                              "50:text/plain:*.txt\n"
                              "50:application/x-foo:*.foo:cs\n"
                              "40:application/x-later:*.foo\n"  // first line of .foo wins
                              "50:image/png2:*.png\n"           // built-in wins
                              "50:text/x-c:*.[ch]\n"            // glob, not an extension
                              "50:text/x-q:*.a?\n"
                              "50:text/x-star:*.b*\n"
                              "50:image/x-short:*.\n"     // glob shorter than three characters
                              "50:image/x-name:README\n"  // not "*."
                              "50:image/x-prefix:x*.pre\n"
                              ":image/x-noweight:*.now\n"
                              "#50:image/x-comment:*.com\n"
                              "50:image/x-two-fields\n"
                              "50:not a type:*.bad\n"  // invalid media type: ignored
                              "50:image/x-after-bad:*.bad\n"
                              "50:text/x-Up:*.CPP\n"
                              "50:text/html;charset=latin1:*.lat\n"
                              "50:image/svg+xml-compressed:*.svgz\r\n"
                              "50:application/x-last:*.last");  // no final line feed
    std::vector<std::string> globFiles = {globs};
    MimeTable table = assembleMimeTable({globFiles, {}});
    // "*.CPP" is stored as ".CPP" in the exact view and ".cpp" in the lower-case one, so both
    // spellings are found. "not a type" fails after the token "not", Add stores nothing, and the
    // following line can claim ".bad".
    expectTypes(table,
                {
                    {"plain text gets a charset", "a.txt", "text/plain; charset=utf-8"},
                    {"extra fields", "a.foo", "application/x-foo"},
                    {"built-in wins", "a.png", "image/png"},
                    {"bracket glob", "a.[ch]", ""},
                    {"question-mark glob", "a.a?", ""},
                    {"star glob", "a.b*", ""},
                    {"short glob", "a.", ""},
                    {"no star-dot", "README", ""},
                    {"star-dot not at the start", "a.pre", ""},
                    {"empty weight", "a.now", ""},
                    {"comment", "a.com", ""},
                    {"two fields", "x", ""},
                    {"invalid type leaves the extension free", "a.bad", "image/x-after-bad"},
                    {"exact case, text type normalised", "a.CPP", "text/x-up; charset=utf-8"},
                    {"lower-case form of a file extension", "a.cpp", "text/x-up; charset=utf-8"},
                    {"charset kept", "a.lat", "text/html;charset=latin1"},
                    {"carriage return dropped", "a.svgz", "image/svg+xml-compressed"},
                    {"last line without line feed", "a.last", "application/x-last"},
                });
}

// Each file has an extension of its own, so the answers for .one, .two and .three tell which files
// were read.
TEST_F(MimeFilesTest, OnlyTheFirstGlobFileThatOpensIsRead) {
    std::string first = write("first", "50:application/x-first:*.one\n");
    std::string second = write("second", "50:application/x-second:*.two\n");
    std::string types = write("mime.types", "application/x-types three\n");
    // Offered in every case but read only in the last, where no glob file opens. The empty file
    // does open, so it yields the built-in table alone and all three answers are empty.
    std::vector<std::string> typeFiles = {types};

    struct Case {
        const char* name;
        std::vector<std::string> globs;
        const char* one;
        const char* two;
        const char* three;
    } cases[] = {
        {"first opens", {first, second}, "application/x-first", "", ""},
        {"first missing", {missing("nope"), second}, "", "application/x-second", ""},
        {"an empty glob file still stops the search", {write("empty", ""), second}, "", "", ""},
        {"no glob file: mime.types", {missing("a"), missing("b")}, "", "", "application/x-types"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MimeTable table = assembleMimeTable({c.globs, typeFiles});
        EXPECT_EQ(mimeTypeIn(table, "x.one"), c.one);
        EXPECT_EQ(mimeTypeIn(table, "x.two"), c.two);
        EXPECT_EQ(mimeTypeIn(table, "x.three"), c.three);
    }
}

TEST_F(MimeFilesTest, MimeTypesLinesReplaceEarlierEntries) {
    // The "#" after "text" is a field that starts with the comment sign and ends the line, so
    // "trailing" is not stored. "not/a/type" is refused because "/type" is left over after the
    // subtype.
    std::string first = write("first.types",
                              "# comment line\n"
                              "text/plain  txt  text # trailing words are a comment\n"
                              "application/x-a\taa #bb\n"
                              "image/x-single\n"
                              "application/x-javascript js\n"  // replaces the built-in entry
                              "not/a/type nat\n"
                              "text/markdown md\r\n"
                              "   application/x-indented   ind\n"
                              "#application/x-hidden hid\n"
                              "application/x-shared both\n");
    std::string second = write("second.types", "application/x-second both\n");
    // The missing files stand before and between the real ones, to show that the loader passes
    // over them and goes on. `second` comes last, so its type for "both" replaces that of `first`.
    std::vector<std::string> typeFiles = {missing("build-time"), first, missing("etc"), second};
    // A glob file that opened would keep the mime.types files from being read.
    std::vector<std::string> noGlobs = {missing("globs2")};
    MimeTable table = assembleMimeTable({noGlobs, typeFiles});
    expectTypes(table, {
                           {"several extensions", "a.txt", "text/plain; charset=utf-8"},
                           {"second extension", "a.text", "text/plain; charset=utf-8"},
                           {"comment field ends the line", "a.trailing", ""},
                           {"tab separated", "a.aa", "application/x-a"},
                           {"extension after a comment field", "a.bb", ""},
                           {"replaces built-in", "a.js", "application/x-javascript"},
                           {"built-in kept otherwise", "a.html", "text/html; charset=utf-8"},
                           {"invalid type ignored", "a.nat", ""},
                           {"carriage return is a blank", "a.md", "text/markdown; charset=utf-8"},
                           {"leading blanks", "a.ind", "application/x-indented"},
                           {"commented line", "a.hid", ""},
                           {"later file wins", "a.both", "application/x-second"},
                       });
}

// Refusals come from different steps of the parser: "a/b/c" leaves "/c" after the subtype, "a@b/c"
// stops at a separator before any "/", "a/b; c=d e" finds "e" where a ";" is needed, and "C"
// collides with "c" because names are lower-cased first.
TEST(MimeMediaType, ValidityFollowsMediaTypeGrammar) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"text/html", true},
        {"TEXT/HTML", true},
        {"application", true},  // a type without subtype passes the grammar
        {" image/png ", true},
        {"a/b; c=d", true},
        {"a/b;c=d;e=f", true},
        {"a/b;", true},  // one trailing semicolon
        {"a/b; c=\"x y\"", true},
        {"", false},
        {"/b", false},
        {"a/", false},
        {"a/b/c", false},
        {"a b", false},
        {"a/b c", false},
        {"a@b/c", false},
        {"a/b; c", false},
        {"a/b; =d", false},
        {"a/b; c=", false},
        {"a/b; c=d; C=e", false},  // duplicate name, in any case
        {"a/b; c=\"open", false},
        {"a/b; c=d e", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MediaType parsed;
        EXPECT_EQ(parseMediaType(c.text, parsed), c.valid);
    }
}

// What is stored shows whether Add rewrote the text. "format=flowed" comes after the added charset
// because parameters are sorted by name. "CHARSET=x" counts as a charset, its name being compared
// in lower case, and the text stays as written.
TEST(MimeMediaType, TextTypesGetUtf8UnlessTheyNameACharset) {
    struct Case {
        const char* type;
        const char* stored;
    } cases[] = {
        {"text/plain", "text/plain; charset=utf-8"},
        {"text/CSV", "text/csv; charset=utf-8"},
        {"text/plain; charset=iso-8859-1", "text/plain; charset=iso-8859-1"},
        {"text/plain; CHARSET=x", "text/plain; CHARSET=x"},
        {"text/plain; format=flowed", "text/plain; charset=utf-8; format=flowed"},
        {"image/PNG", "image/PNG"},  // other types are stored as written
        {"application/json", "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MimeTable table;
        ASSERT_TRUE(table.Add(".x", c.type));
        EXPECT_EQ(table.Find(".x"), c.stored);
    }
}

}  // namespace
}  // namespace vesk::pages
