/*
 * Tests the start-up checks from the outside, through their results and the files they leave in a
 * scratch folder. A table drives the address check with accepted and refused pairs and compares
 * the whole error text. The file tests go through a fixture that fills in valid address settings,
 * so that a failure there comes from the paths under test. One test follows refused starts with an
 * accepted one in the same folder, to show that the clean-up happens only in the latter.
 */
#include "cmd/vesk/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/files/testing/scratch_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(AcmeOptions, ResponderHostAndPortTable) {
    const struct Case {
        const char* host;
        const char* port;
        const char* error;  // empty: accepted
    } cases[] = {
        {"", "8889", ""},
        {"", "", ""},  // the responder's own default, 80
        {"127.0.0.1", "1", ""},
        {"::1", "65535", ""},  // bracketed by the responder itself
        {"fe80::1%lo", "80", ""},
        {"acme.example.org", "8889", ""},
        {"localhost.", "8889", ""},
        {"xn--bcher-kva.example", "8889", ""},
        {"1a.example", "8889", ""},
        {"127.0.0.1", "70000", R"(Invalid acme-port "70000": not a port number from 1 to 65535)"},
        {"127.0.0.1", "0", R"(Invalid acme-port "0": not a port number from 1 to 65535)"},
        {"127.0.0.1", "abc", R"(Invalid acme-port "abc": not a port number from 1 to 65535)"},
        {"127.0.0.1", "http", R"(Invalid acme-port "http": not a port number from 1 to 65535)"},
        {"127.0.0.1", "-80", R"(Invalid acme-port "-80": not a port number from 1 to 65535)"},
        {"127.0.0.1", " 80", R"(Invalid acme-port " 80": not a port number from 1 to 65535)"},
        {"127.0.0.1", "000080", R"(Invalid acme-port "000080": not a port number from 1 to 65535)"},
        {"999.9.9.9", "8889", R"(Invalid acme-host "999.9.9.9": not a host name or IP address)"},
        {"1.2.3", "8889", R"(Invalid acme-host "1.2.3": not a host name or IP address)"},
        {"[::1]", "8889", R"(Invalid acme-host "[::1]": not a host name or IP address)"},
        {"127.0.0.1:80", "8889",
         R"(Invalid acme-host "127.0.0.1:80": not a host name or IP address)"},
        {"-a.example", "8889", R"(Invalid acme-host "-a.example": not a host name or IP address)"},
        {"a..example", "8889", R"(Invalid acme-host "a..example": not a host name or IP address)"},
        {"a b", "8889", R"(Invalid acme-host "a b": not a host name or IP address)"},
        {"bücher.example", "8889",
         R"(Invalid acme-host "bücher.example": not a host name or IP address)"},
        // The host is named first when both are wrong.
        {"999.9.9.9", "abc", R"(Invalid acme-host "999.9.9.9": not a host name or IP address)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.port);
        auto checked = CheckResponderAddress(c.host, c.port);
        if (*c.error == '\0') {
            // The error text is streamed only when the expectation fails, which is the one case
            // where the result holds an error.
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            // A fatal assertion, because reading the error of a successful result on the next line
            // would be undefined behaviour.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
    // Both sides of the label limit: 64 characters are refused, and dropping one leaves 63, which
    // is accepted.
    const std::string longLabel(64, 'a');
    EXPECT_FALSE(CheckResponderAddress(longLabel + ".example", "80").has_value());
    EXPECT_TRUE(CheckResponderAddress(longLabel.substr(1) + ".example", "80").has_value());
}

// Supplies settings that differ between tests only in the two file paths, and runs the start-up
// checks on them.
class StartFiles : public files::testing::ScratchDir {
protected:
    AcmeSettings settings(std::string certs, std::string account) const {
        // The values are matched by position to the members of AcmeSettings: domain, host, port,
        // store, account. Reordering that struct would silently swap them, since all are strings.
        return {"pages.example", "127.0.0.1", "8889", std::move(certs), std::move(account)};
    }
    Result<void> prepare(const AcmeSettings& s) const {
        return PrepareAcmeStart(s, std::chrono::system_clock::now());
    }
};

TEST_F(StartFiles, FileThatCannotBeReplacedRefusesTheStartAndTouchesNothing) {
    // A regular file that one case uses as if it were a folder, so the path below it cannot exist.
    std::ofstream(path("plain")) << "x";
    fs::create_directory(path("folder"));
    // Shaped like a temporary of "acme.json" in the scratch folder, so the accepted start at the
    // end recognises it as left behind.
    const std::string leftover = path(".acme.json.tmp-Ab3dE9");
    const struct Case {
        const char* name;
        bool certs;  // else the account file is the bad one
        std::string file;
        std::string cause;
    } cases[] = {
        {"no such folder", true, path("missing/certs.json"),
         "cannot create files in " + path("missing") + ": no such file or directory"},
        {"folder is a file", false, path("plain/acme.json"),
         "cannot create files in " + path("plain") + ": not a directory"},
        {"path is a folder", true, path("folder"), path("folder") + ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so the later check that it exists speaks of this case alone.
        std::ofstream(leftover) << "partial";
        // The file that is not under test gets a path that would be accepted, so the error can
        // only come from the bad one.
        const std::string certs = c.certs ? c.file : path("certs.json");
        auto result = prepare(settings(certs, c.certs ? path("acme.json") : c.file));
        ASSERT_FALSE(result.has_value());
        const std::string option = c.certs ? "certs-file" : "acme-file";
        EXPECT_EQ(result.error().message, "Invalid " + option + " \"" + c.file + "\": " + c.cause);
        EXPECT_TRUE(fs::exists(leftover));
        // A refused start must not create the store either, even where its path is the usable one.
        EXPECT_FALSE(fs::exists(path("certs.json")));
    }
    // Once every file is usable, the start goes on and clears the leftover.
    ASSERT_TRUE(prepare(settings(path("certs.json"), path("acme.json"))).has_value());
    EXPECT_FALSE(fs::exists(leftover));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // Neither "certs.json" nor "acme.json" is listed: an accepted start does not create files that
    // were absent.
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "plain"}));  // the probe left nothing
}

TEST_F(StartFiles, EmptyFileOptionsAreLeftToTheTlsSetUp) {
    // The set-up's own message names all three options; only the address is checked then.
    EXPECT_TRUE(prepare(settings("", "")).has_value());
    // The same empty paths with a port above 65535 must still fail, which shows that leaving out
    // the files does not skip the address check.
    AcmeSettings bad = settings("", "");
    bad.acmePort = "70000";
    EXPECT_FALSE(prepare(bad).has_value());
}

}  // namespace
}  // namespace vesk
