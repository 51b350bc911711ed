#pragma once

// The command-line option parser: a table of options, each with one environment variable as
// fall-back and a default, required options, the help option (--help, -h) and the help
// command (help, h). Run() reads the environment, parses the arguments in Go's flag style
// (one or two dashes, "=" or the next argument, options end at the first non-option), checks
// the required options, and runs the help command or the action. Usage notices and the help
// screen go to the given stream; failures come back as an Error whose message the caller logs.
//
// The parser reads nothing of the process itself: arguments and environment are handed in, so
// tests are hermetic.

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error/error.hpp"

namespace vesk::cli {

enum class Kind { Text, Bool };

struct Option {
    std::string name;  // written "-name" or "--name"; no short forms or aliases
    Kind kind = Kind::Text;
    std::string envVar;        // empty: no environment fall-back
    std::string defaultValue;  // Bool: "true" or "false" (empty reads as false)
    bool required = false;     // present on the command line or as a defined env variable
    std::string usage;         // the help screen's text for the option
};

// The environment as variable name -> value. A variable defined as the empty text is present.
using Environment = std::map<std::string, std::string, std::less<>>;

// The effective values of one start, handed to the action.
class Context {
public:
    // The option's effective value as text; an option without a value (and an unknown name)
    // reads as the empty text. A boolean option reads as "true" or "false".
    std::string String(std::string_view name) const;
    // The option's effective value as a boolean; false for an unknown name or a text that is
    // no boolean.
    bool Bool(std::string_view name) const;
    // True when the option occurs on the command line or its environment variable is defined.
    bool IsSet(std::string_view name) const;
    // The arguments after the options.
    const std::vector<std::string>& Args() const { return args_; }

private:
    friend class Parser;
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> set_;
    std::vector<std::string> args_;
};

// The action returns success or the failure that ends the program.
using Action = std::function<Result<void>(const Context&)>;

struct App {
    std::string usage = "A new cli application";  // the description on the help screen
    std::vector<Option> options;                  // in the order of the help screen
    Action action;
};

// Runs one start: `args` holds the program path first (its last element names the command on
// the help screen), then the arguments. Success after the help screen or when the action
// succeeds; otherwise the failure, after the usage notice and help screen where they apply.
Result<void> Run(const App& app, const std::vector<std::string>& args, const Environment& env,
                 std::ostream& out);

// The process environment from an `environ`-style array; the first definition of a name wins,
// as getenv() sees it.
Environment EnvironmentFrom(const char* const* envp);

// The last element of a path, as shown for the command's name: "/usr/bin/vesk" -> "vesk",
// "dir/" -> "dir", "/" -> "/", "" -> ".".
std::string BaseName(std::string_view path);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and the false forms "0", "f",
// "F", "FALSE", "false", "False"; nothing else.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace vesk::cli
