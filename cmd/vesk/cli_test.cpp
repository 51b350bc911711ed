/*
 * Checks the command-line parser by running it in memory: argument lists and variable tables go
 * into Run together with the server's real option table, and the error returned, the text written
 * and the context handed to the action are compared with what is expected. A table of starts
 * drives one parameterized test, and start() does the running and gathers those three results for
 * it. Separate tests cover a failing action, the program name on the help screen, reading a
 * context by name, and the helpers for booleans, environment blocks and path names.
 */
#include "internal/cli/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vesk/options.hpp"

namespace vesk::cli {
namespace {

// The default that the "defaults" row expects for acme-server. The help screen below spells the
// same address out in its own text, so a new default has to be changed in both places.
const std::string stagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";

// The help screen of the server's own option table (vesk::Options), which every start below
// runs against, so the cases read like real starts and a changed option fails here.
const std::string helpScreen =
    "NAME:\n"
    "   vesk - A new cli application\n"
    "\n"
    "USAGE:\n"
    "   vesk [global options] [command] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --gitea-url value     The (HTTPS) URL to the serving Gitea instance (required) "
    "[$GITEA_URL]\n"
    "   --listen-host value   The host to listen on (default: \"127.0.0.1\") [$HOST]\n"
    "   --listen-port value   The port to listen on (default: \"8888\") [$PORT]\n"
    "   --acme-host value     The host to bind to for ACME challenges [$ACME_HOST]\n"
    "   --acme-port value     The port to listen on for ACME challenges (default: \"8889\") "
    "[$ACME_PORT]\n"
    "   --pages-domain value  The domain on which the server is reachable (required) "
    "[$PAGES_DOMAIN]\n"
    "   --certs-file value    File to store certificates in [$CERTS_FILE]\n"
    "   --acme-file value     File to store ACME configuration in [$ACME_FILE]\n"
    "   --acme-email value    Email to use for an ACME account [$ACME_EMAIL]\n"
    "   --acme-server value   CA Directory to use (default: "
    "\"https://acme-staging-v02.api.letsencrypt.org/directory\") [$ACME_SERVER]\n"
    "   --acme-disable        Whether to disable automatic ACME certificates (default: false) "
    "[$ACME_DISABLE]\n"
    "   --help, -h            show help\n";

// The screen for the help command itself, reached with "help h" or "--help help". It lists none of
// the server's options, so a change to the option table leaves it alone.
const std::string helpCommandScreen =
    "NAME:\n"
    "   vesk help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   vesk help [command]\n"
    "\n"
    "ALIASES:\n"
    "   help, h\n";

// What a start writes to standard output.
enum class Shown { Nothing, NoticeAndHelp, HelpOnly, HelpCommandHelp };

// Everything one start leaves behind that a test can look at. An empty seen is how a test knows
// that the parser stopped before the action, whether through an error or because help was shown.
struct Start {
    std::string out;
    std::optional<std::string> failure;  // empty: success
    std::optional<Context> seen;         // the context the action got, if it ran
};

// Runs the parser once as the server would, with args holding only what follows the program name.
// With actionFailure given, the action fails with that message, which lets a test tell an action's
// error from one of the parser's own.
Start start(std::vector<std::string> args, const Environment& env,
            std::optional<std::string> actionFailure = std::nullopt) {
    Start result;
    App app;
    app.options = vesk::Options();
    // Captures by reference, which holds because Run is called before result and actionFailure go
    // out of scope. The context is stored before the failure is returned, so seen is filled even
    // when the action fails.
    app.action = [&](const Context& context) -> Result<void> {
        result.seen = context;
        if (actionFailure) return Fail(*actionFailure);
        return {};
    };
    // Run expects the program name as the first argument. The full path is deliberate input: the
    // help screens above say just "vesk", so they match only if the directories are cut off.
    args.insert(args.begin(), "/usr/local/bin/vesk");
    std::ostringstream out;
    auto outcome = Run(app, args, env, out);
    result.out = out.str();
    // Left unset on success, which the tests turn into an empty text with value_or.
    if (!outcome) result.failure = outcome.error().message;
    return result;
}

// The smallest environment that satisfies both required options, so that a row can be about
// something else. Like the other constants the table uses, it must stay above it: within one
// source file they are initialized from top to bottom.
const Environment required = {{"GITEA_URL", "https://git.example"},
                              {"PAGES_DOMAIN", "pages.example"}};

// Takes env by value, so the shared base is never altered. Entries of more win over those already
// there: with GITEA_URL in more, that value is replaced while PAGES_DOMAIN keeps the one from the
// base.
Environment with(Environment env, const Environment& more) {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
}

// One row of the table below. Rows are filled by position, so the order of the fields matters and
// a new field belongs at the end with a default; the defaults let a row stop after failure when
// nothing is shown, no action runs and no values are checked.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    // Also the text expected inside the notice when shown is NoticeAndHelp.
    std::string failure;  // empty: the start succeeds
    Shown shown = Shown::Nothing;
    // False does not mean failure: a successful start that only shows help never reaches the
    // action.
    bool actionRuns = false;
    // Names left out are not checked, so a row lists just the options it is about.
    std::map<std::string, std::string> values = {};  // effective values the action must see
    // The arguments left after the options. Unset means not checked, whereas an empty vector
    // demands that none are left, as in the "defaults" row.
    std::optional<std::vector<std::string>> rest = std::nullopt;
};

class ParserTest : public ::testing::TestWithParam<Case> {};

// Compares error, output and context in turn. The first two checks are not fatal, so one run of a
// broken row reports both the wrong message and the wrong screen.
TEST_P(ParserTest, Start) {
    const Case& c = GetParam();
    Start s = start(c.args, c.env);

    EXPECT_EQ(s.failure.value_or(""), c.failure);
    std::string expectedOut;
    switch (c.shown) {
        case Shown::Nothing:
            break;
        case Shown::NoticeAndHelp:
            // A malformed command line or boolean variable is repeated in the output ahead of the
            // help. For the argument "-=x" that is "Incorrect Usage: bad flag syntax: -=x", an
            // empty line, then the screen.
            expectedOut = "Incorrect Usage: " + c.failure + "\n\n" + helpScreen;
            break;
        // The error of a row with missing required options is only returned, not written, so the
        // output is the bare screen, the same as for a successful --help.
        case Shown::HelpOnly:
            expectedOut = helpScreen;
            break;
        case Shown::HelpCommandHelp:
            expectedOut = helpCommandScreen;
            break;
    }
    EXPECT_EQ(s.out, expectedOut);
    // Fatal, because the checks below read the context. Rows whose action rightly did not run
    // leave at the next line.
    ASSERT_EQ(s.seen.has_value(), c.actionRuns);
    if (!s.seen) return;
    for (const auto& [name, value] : c.values) {
        SCOPED_TRACE(name);
        // The boolean is read both ways. Its text must be the normalized form: ACME_DISABLE=T has
        // to read back as "true", not "T", and an empty variable as "false".
        if (name == "acme-disable") {
            EXPECT_EQ(s.seen->Bool(name), value == "true");
        }
        EXPECT_EQ(s.seen->String(name), value);
    }
    if (c.rest) {
        EXPECT_EQ(s.seen->Args(), *c.rest);
    }
}

// Some rows turn on order. In "--gitea-url --pages-domain" the second word is the first one's
// value, so pages-domain is reported missing. A boolean takes no separate value: "--acme-disable
// false --gitea-url x" sets true, stops at "false" and leaves three arguments, so gitea-url still
// comes from the environment. A bad ACME_DISABLE is reported even ahead of --help and an unknown
// option. The --help option works without the required options, while the help command needs them.
const std::vector<Case> cases = {
    // Required options and where their presence comes from.
    {"nothing at all",
     {},
     {},
     R"(Required flags "gitea-url, pages-domain" not set)",
     Shown::HelpOnly},
    {"only PAGES_DOMAIN",
     {},
     {{"PAGES_DOMAIN", "p"}},
     R"(Required flag "gitea-url" not set)",
     Shown::HelpOnly},
    {"only --gitea-url",
     {"--gitea-url", "g"},
     {},
     R"(Required flag "pages-domain" not set)",
     Shown::HelpOnly},
    {"empty GITEA_URL counts as present",
     {},
     {{"GITEA_URL", ""}, {"PAGES_DOMAIN", "p"}},
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", ""}, {"pages-domain", "p"}}},
    {"defaults",
     {},
     required,
     "",
     Shown::Nothing,
     true,
     {{"listen-host", "127.0.0.1"},
      {"listen-port", "8888"},
      {"acme-host", ""},
      {"acme-port", "8889"},
      {"certs-file", ""},
      {"acme-file", ""},
      {"acme-email", ""},
      {"acme-server", stagingDirectory},
      {"acme-disable", "false"}},
     std::vector<std::string>{}},
    {"every variable read",
     {},
     with(required, {{"HOST", "::"},
                     {"PORT", "80"},
                     {"ACME_HOST", "0.0.0.0"},
                     {"ACME_PORT", "81"},
                     {"CERTS_FILE", "c.json"},
                     {"ACME_FILE", "a.json"},
                     {"ACME_EMAIL", "me@example"},
                     {"ACME_SERVER", "https://ca/dir"},
                     {"ACME_DISABLE", "true"}}),
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", "https://git.example"},
      {"pages-domain", "pages.example"},
      {"listen-host", "::"},
      {"listen-port", "80"},
      {"acme-host", "0.0.0.0"},
      {"acme-port", "81"},
      {"certs-file", "c.json"},
      {"acme-file", "a.json"},
      {"acme-email", "me@example"},
      {"acme-server", "https://ca/dir"},
      {"acme-disable", "true"}}},
    {"empty HOST beats the default",
     {},
     with(required, {{"HOST", ""}}),
     "",
     Shown::Nothing,
     true,
     {{"listen-host", ""}}},
    {"variables are not trimmed",
     {},
     with(required, {{"GITEA_URL", " https://g/ "}}),
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", " https://g/ "}}},
    {"command line beats the variable",
     {"--gitea-url=https://cli", "-listen-port", "9000"},
     with(required, {{"PORT", "1"}}),
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", "https://cli"}, {"listen-port", "9000"}}},
    {"last occurrence wins",
     {"--gitea-url", "a", "-gitea-url=b"},
     required,
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", "b"}}},
    {"value after = keeps further =",
     {"--gitea-url=https://g/?a=b", "--pages-domain="},
     {},
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", "https://g/?a=b"}, {"pages-domain", ""}}},
    {"port is text here",
     {"--listen-port=abc"},
     required,
     "",
     Shown::Nothing,
     true,
     {{"listen-port", "abc"}}},
    {"next argument is the value even with a dash",
     {"--gitea-url", "--pages-domain"},
     {},
     R"(Required flag "pages-domain" not set)",
     Shown::HelpOnly},

    // The boolean option.
    {"ACME_DISABLE empty is false",
     {},
     with(required, {{"ACME_DISABLE", ""}}),
     "",
     Shown::Nothing,
     true,
     {{"acme-disable", "false"}}},
    {"ACME_DISABLE=T",
     {},
     with(required, {{"ACME_DISABLE", "T"}}),
     "",
     Shown::Nothing,
     true,
     {{"acme-disable", "true"}}},
    {"ACME_DISABLE=yes fails",
     {},
     with(required, {{"ACME_DISABLE", "yes"}}),
     R"(could not parse "yes" as bool value from environment variable "ACME_DISABLE" for flag )"
     "acme-disable: invalid syntax (accepted: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, "
     "False)",
     Shown::NoticeAndHelp},
    {"ACME_DISABLE is read before anything else",
     {"--help", "--nope"},
     {{"ACME_DISABLE", " true"}},
     R"(could not parse " true" as bool value from environment variable "ACME_DISABLE" for )"
     "flag acme-disable: invalid syntax (accepted: 1, t, T, TRUE, true, True, 0, f, F, FALSE, "
     "false, False)",
     Shown::NoticeAndHelp},
    {"command line false beats ACME_DISABLE=1",
     {"--acme-disable=false"},
     with(required, {{"ACME_DISABLE", "1"}}),
     "",
     Shown::Nothing,
     true,
     {{"acme-disable", "false"}}},
    {"bare option is true",
     {"-acme-disable"},
     with(required, {{"ACME_DISABLE", "false"}}),
     "",
     Shown::Nothing,
     true,
     {{"acme-disable", "true"}}},
    {"bool takes no separate argument",
     {"--acme-disable", "false", "--gitea-url", "x"},
     with(required, {{"GITEA_URL", "env"}}),
     "",
     Shown::Nothing,
     true,
     {{"acme-disable", "true"}, {"gitea-url", "env"}},
     std::vector<std::string>{"false", "--gitea-url", "x"}},
    {"bool's next argument ends the options",
     {"--acme-disable", "false", "--gitea-url", "x"},
     {},
     R"(Required flags "gitea-url, pages-domain" not set)",
     Shown::HelpOnly},
    {"bad boolean after =",
     {"--acme-disable=yes"},
     required,
     R"(invalid boolean value "yes" for -acme-disable: parse error)",
     Shown::NoticeAndHelp},
    {"empty boolean after =",
     {"-acme-disable="},
     required,
     R"(invalid boolean value "" for -acme-disable: parse error)",
     Shown::NoticeAndHelp},

    // Failures of the command line.
    {"unknown option named with one dash",
     {"--gitea-urll=x"},
     required,
     "flag provided but not defined: -gitea-urll",
     Shown::NoticeAndHelp},
    {"unknown option before the help option",
     {"-nope", "--help"},
     {},
     "flag provided but not defined: -nope",
     Shown::NoticeAndHelp},
    {"unknown option after the help option",
     {"--help", "--nope"},
     {},
     "flag provided but not defined: -nope",
     Shown::NoticeAndHelp},
    {"text option last without value",
     {"--pages-domain", "p", "--gitea-url"},
     {},
     "flag needs an argument: -gitea-url",
     Shown::NoticeAndHelp},
    {"three dashes",
     {"---gitea-url=x"},
     required,
     "bad flag syntax: ---gitea-url=x",
     Shown::NoticeAndHelp},
    {"name starting with =", {"-=x"}, required, "bad flag syntax: -=x", Shown::NoticeAndHelp},

    // End of the options.
    {"extra words are ignored",
     {"extra", "words"},
     required,
     "",
     Shown::Nothing,
     true,
     {},
     std::vector<std::string>{"extra", "words"}},
    {"lone dash ends the options",
     {"-", "--gitea-url", "x"},
     required,
     "",
     Shown::Nothing,
     true,
     {{"gitea-url", "https://git.example"}},
     std::vector<std::string>{"-", "--gitea-url", "x"}},
    {"double dash ends the options and is dropped",
     {"--gitea-url", "x", "--", "--pages-domain", "y"},
     {},
     R"(Required flag "pages-domain" not set)",
     Shown::HelpOnly},
    {"after double dash",
     {"--", "-x"},
     required,
     "",
     Shown::Nothing,
     true,
     {},
     std::vector<std::string>{"-x"}},

    // Help option and help command.
    {"--help alone", {"--help"}, {}, "", Shown::HelpOnly},
    {"-h alone", {"-h"}, {}, "", Shown::HelpOnly},
    {"--h and -help", {"--h", "-help"}, {}, "", Shown::HelpOnly},
    {"help option among others", {"--gitea-url", "g", "--help"}, required, "", Shown::HelpOnly},
    {"--help=false runs the action", {"--help=false"}, required, "", Shown::Nothing, true},
    {"help option with a bad value",
     {"-h=maybe"},
     {},
     R"(invalid boolean value "maybe" for -h: parse error)",
     Shown::NoticeAndHelp},
    {"help command", {"help"}, required, "", Shown::HelpOnly},
    {"h command", {"h"}, required, "", Shown::HelpOnly},
    {"help command after options", {"--listen-port", "1", "help"}, required, "", Shown::HelpOnly},
    {"help command after double dash", {"--", "help"}, required, "", Shown::HelpOnly},
    {"help command needs the required options",
     {"help"},
     {{"GITEA_URL", "g"}},
     R"(Required flag "pages-domain" not set)",
     Shown::HelpOnly},
    {"help for the help command", {"help", "h"}, required, "", Shown::HelpCommandHelp},
    {"help option with a topic", {"--help", "help"}, {}, "", Shown::HelpCommandHelp},
    {"help for an unknown topic",
     {"help", "serve"},
     required,
     R"(No help topic for "serve")",
     Shown::Nothing},
    {"help only as the first remaining argument",
     {"words", "help"},
     required,
     "",
     Shown::Nothing,
     true},
    {"a word that only starts with help", {"helpme"}, required, "", Shown::Nothing, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParserTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants each one unique. "ACME_DISABLE=yes fails" becomes
                             // "ACME_DISABLE_yes_fails", so two rows must not differ in
                             // punctuation alone.
                             std::string name;
                             for (char ch : std::string(info.param.name)) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// An action's error comes back word for word and writes nothing, unlike a usage error, which
// brings the help screen with it.
TEST(ParserFailureTest, ActionFailureIsReturnedWithNothingShown) {
    Start s = start({}, required, "Failed to create listener: address in use");
    EXPECT_TRUE(s.seen.has_value());
    EXPECT_EQ(s.failure.value_or(""), "Failed to create listener: address in use");
    EXPECT_EQ(s.out, "");
}

// Calls Run directly because start() always passes the same program path. No action is set and the
// environment is empty: -h ends the run before either would matter.
TEST(ParserFailureTest, CommandNameIsTheLastPathElement) {
    App app;
    app.options = vesk::Options();
    // Hides the table's Case inside this test.
    struct Case {
        std::string argv0, name;
    };
    for (const auto& c : std::vector<Case>{{"./build/pages-server", "pages-server"},
                                           {"vesk", "vesk"},
                                           {"/opt/bin/vesk/", "vesk"}}) {
        SCOPED_TRACE(c.argv0);
        std::ostringstream out;
        ASSERT_TRUE(cli::Run(app, {c.argv0, "-h"}, {}, out));
        EXPECT_TRUE(out.str().starts_with("NAME:\n   " + c.name + " - A new cli application\n"))
            << out.str();
        // The name appears a second time in the usage line, so both places are checked.
        EXPECT_NE(out.str().find("USAGE:\n   " + c.name + " [global options]"), std::string::npos);
    }
}

// Combines one option from the command line, two from the environment and the rest at their
// defaults, to show how the readers treat each source.
TEST(ContextTest, ReadsByName) {
    Start s = start({"--acme-disable"}, required);
    ASSERT_TRUE(s.seen);
    EXPECT_EQ(s.seen->String("acme-disable"), "true");
    EXPECT_TRUE(s.seen->Bool("acme-disable"));
    // An unknown name reads as empty or false instead of failing, so a misspelled option name in a
    // caller goes unnoticed.
    EXPECT_EQ(s.seen->String("no-such-option"), "");
    EXPECT_FALSE(s.seen->Bool("no-such-option"));
    EXPECT_FALSE(s.seen->Bool("gitea-url"));  // a text that is no boolean
    EXPECT_TRUE(s.seen->IsSet("gitea-url"));
    EXPECT_TRUE(s.seen->IsSet("acme-disable"));
    // Being set depends on the source, not on having a value: listen-host still has its default
    // text here, but neither the command line nor the environment gave it.
    EXPECT_FALSE(s.seen->IsSet("listen-host"));
}

TEST(ParseBoolTest, AcceptsExactlyGoForms) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
    }
    // Case and blanks count, and the empty text is no boolean either. An empty ACME_DISABLE still
    // means false in the table above, so that case has to be settled apart from this function.
    for (const char* bad : {"", "yes", "no", "tRUE", "on", " true", "true ", "2", "00"}) {
        EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
    }
}

TEST(EnvironmentTest, FirstDefinitionWinsAndEmptyValuesStay) {
    // The closing nullptr marks the end, as no length is passed. Each entry is split at its first
    // "=": "C=x=y" gives C the value "x=y" and "=odd" gives an empty name, while "NOEQUALS" is
    // dropped and the second A loses to the first.
    const char* envp[] = {"A=1", "B=", "A=2", "NOEQUALS", "C=x=y", "=odd", nullptr};
    Environment env = EnvironmentFrom(envp);
    EXPECT_EQ(env, (Environment{{"A", "1"}, {"B", ""}, {"C", "x=y"}, {"", "odd"}}));
    // A null block, as opposed to one that ends at once, also counts as empty.
    EXPECT_TRUE(EnvironmentFrom(nullptr).empty());
}

// Trailing slashes are ignored before the last element is taken, so "a//b//" gives "b". Two inputs
// have no element to give: slashes alone yield "/", and an empty path yields ".".
TEST(BaseNameTest, LastPathElement) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"/usr/bin/vesk", "vesk"},
                                           {"vesk", "vesk"},
                                           {"./vesk", "vesk"},
                                           {"dir/", "dir"},
                                           {"a//b//", "b"},
                                           {"/", "/"},
                                           {"///", "/"},
                                           {"", "."}}) {
        EXPECT_EQ(BaseName(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vesk::cli
