/*
 * Reads an app's options from defaults, the environment and the command line, in that order, so a
 * later source replaces an earlier one. Run builds a Parser, which fills a Context and then either
 * shows help, reports a failure or calls the app's action with that context. Option values are
 * kept as text, with booleans stored as "true" or "false".
 */
#include "internal/cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "internal/log/log.hpp"

namespace vesk::cli {
namespace {

const char* const helpCommandUsage = "Shows a list of commands or help for one command";

bool isHelpName(std::string_view name) { return name == "help" || name == "h"; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // The separator is added once there is text in front of it, so the result never starts
        // with one.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

// Accepts these exact spellings only, with no trimming or other mixed case. An empty result means
// unreadable, which lets callers tell that apart from false.
std::optional<bool> ParseBool(std::string_view text) {
    static constexpr std::string_view trueForms[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view falseForms[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(trueForms, text) != std::end(trueForms)) return true;
    if (std::ranges::find(falseForms, text) != std::end(falseForms)) return false;
    return std::nullopt;
}

// An unknown name gives an empty string, the same as an option whose value is empty; IsSet tells
// whether a value was supplied.
std::string Context::String(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

bool Context::Bool(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    return ParseBool(it->second).value_or(false);
}

// True when the environment or the command line supplied the option, even with a value equal to
// its default. A default alone does not count.
bool Context::IsSet(std::string_view name) const { return set_.contains(name); }

// One start of the app: holds the option table (the app's options and the help option) and the
// context being filled in.
class Parser {
public:
    // The app and the stream are held by reference and must outlive the parser. The options are
    // copied because the help option is added to them.
    Parser(const App& app, std::string command, std::ostream& out)
        : app_(app), command_(std::move(command)), out_(out) {
        options_ = app.options;
        // Has no environment variable, so only the command line can turn it on. Being added last,
        // it is also the last row of the help screen.
        options_.push_back(Option{.name = "help",
                                  .kind = Kind::Bool,
                                  .envVar = "",
                                  .defaultValue = "false",
                                  .required = false,
                                  .usage = "show help"});
    }

    Result<void> run(std::span<const std::string> args, const Environment& env) {
        // Gives every option a value before anything is read, so lookups by a known name find an
        // entry from here on.
        for (const auto& option : options_) context_.values_[option.name] = startValue(option);
        if (auto read = readEnvironment(env); !read) return read;
        if (auto parsed = parseArguments(args); !parsed) return parsed;
        // Comes before the required check, so --help works while required options are missing.
        // Remaining arguments are taken as help topics.
        if (context_.Bool("help")) return helpCommand(context_.args_);
        // The help command is recognised only after this check, so unlike --help it needs the
        // required options to be set.
        if (auto required = checkRequired(); !required) {
            printAppHelp();
            return required;
        }
        const auto& rest = context_.args_;
        if (!rest.empty() && isHelpName(rest.front())) {
            // Drops the word "help" itself, leaving the topics after it.
            return helpCommand(std::span<const std::string>(rest).subspan(1));
        }
        if (!app_.action) return {};
        return app_.action(context_);
    }

private:
    static std::string startValue(const Option& option) {
        if (option.kind == Kind::Bool) {
            // Normalises the default: "1" becomes "true", and an empty or unreadable one becomes
            // "false".
            return ParseBool(option.defaultValue).value_or(false) ? "true" : "false";
        }
        return option.defaultValue;
    }

    const Option* find(std::string_view name) const {
        // The short name is translated before the search, so -h and --help reach the same option.
        if (name == "h") name = "help";
        for (const auto& option : options_) {
            if (option.name == name) return &option;
        }
        return nullptr;
    }

    // The route for supplied values; defaults are written straight into values_ so that they do
    // not count as set.
    void set(const Option& option, std::string value) {
        context_.values_[option.name] = std::move(value);
        context_.set_.insert(option.name);
    }

    // The notice and the help screen come before every failure of the command line itself.
    std::unexpected<Error> usageFailure(std::string message) {
        out_ << "Incorrect Usage: " << message << "\n\n";
        printAppHelp();
        // The message is moved only here, after it has been printed.
        return Fail(std::move(message));
    }

    Result<void> readEnvironment(const Environment& env) {
        for (const auto& option : options_) {
            if (option.envVar.empty()) continue;
            auto it = env.find(option.envVar);
            if (it == env.end()) continue;
            const std::string& value = it->second;
            // A text variable is taken as it is: one that exists but is empty still replaces the
            // default and counts as set.
            if (option.kind == Kind::Text) {
                set(option, value);
                continue;
            }
            // An empty variable means false here, although ParseBool would refuse the empty text.
            if (value.empty()) {
                set(option, "false");
                continue;
            }
            auto parsed = ParseBool(value);
            if (!parsed) {
                return usageFailure(fmt::format(
                    "could not parse {} as bool value from environment variable {} for flag {}: "
                    "{}",
                    log::Quote(value), log::Quote(option.envVar), option.name,
                    "invalid syntax (accepted: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, "
                    "False)"));
            }
            set(option, *parsed ? "true" : "false");
        }
        return {};
    }

    // Go's flag rules: options end at the first argument that is not one ("-" included) or
    // after "--"; a text option takes the rest after "=" or the next argument, whatever it is.
    Result<void> parseArguments(std::span<const std::string> args) {
        size_t i = args.empty() ? 0 : 1;  // the program path comes first
        while (i < args.size()) {
            const std::string& arg = args[i];
            // An empty argument and a single "-" are too short to be options, so they end the
            // options and stay as arguments.
            if (arg.size() < 2 || arg[0] != '-') break;
            size_t dashes = 1;
            if (arg[1] == '-') {
                dashes = 2;
                if (arg.size() == 2) {
                    // Steps over "--" itself, so it does not appear among the remaining arguments.
                    ++i;
                    break;
                }
            }
            std::string_view name = std::string_view(arg).substr(dashes);
            // Refuses forms such as "---x" and "--=x", which have no usable name after the dashes.
            if (name.empty() || name[0] == '-' || name[0] == '=') {
                return usageFailure("bad flag syntax: " + arg);
            }
            // Moves on before the value is looked at, so that i names the argument a text option
            // may take.
            ++i;
            std::optional<std::string_view> value;
            // Splits at the first "=", so --a=b=c has the value "b=c". For a text option, --a=
            // supplies an empty value and does not take the next argument.
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            const Option* option = find(name);
            if (option == nullptr) {
                return usageFailure(fmt::format("flag provided but not defined: -{}", name));
            }
            // A boolean never takes the next argument: in "--flag false" the flag becomes true and
            // "false" ends the options as the first plain argument.
            if (option->kind == Kind::Bool) {
                bool on = true;
                if (value) {
                    auto parsed = ParseBool(*value);
                    if (!parsed) {
                        return usageFailure(fmt::format("invalid boolean value {} for -{}: {}",
                                                        log::Quote(*value), name, "parse error"));
                    }
                    on = *parsed;
                }
                set(*option, on ? "true" : "false");
                continue;
            }
            if (!value) {
                if (i == args.size()) {
                    return usageFailure(fmt::format("flag needs an argument: -{}", name));
                }
                value = args[i++];
            }
            set(*option, std::string(*value));
        }
        // Everything from the stopping point on is kept, including words that start with a dash.
        context_.args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return {};
    }

    Result<void> checkRequired() const {
        std::vector<std::string> missing;
        for (const auto& option : app_.options) {
            // Asks IsSet and not for a value, so a default does not satisfy a required option,
            // while an environment variable does.
            if (option.required && !context_.IsSet(option.name)) missing.push_back(option.name);
        }
        if (missing.empty()) return {};
        if (missing.size() == 1) {
            return Fail(fmt::format("Required flag {} not set", log::Quote(missing.front())));
        }
        // The names are joined first and quoted as one text, not one by one.
        return Fail(fmt::format("Required flags {} not set", log::Quote(join(missing, ", "))));
    }

    // The help command (also what the help option runs): the app's help screen, or the help
    // of the one command there is.
    Result<void> helpCommand(std::span<const std::string> topics) {
        if (topics.empty()) {
            printAppHelp();
            return {};
        }
        // Only the first topic is looked at, and help is the one command with a text of its own;
        // any other topic is a failure.
        if (isHelpName(topics.front())) {
            out_ << "NAME:\n   " << command_ << " help - " << helpCommandUsage << "\n\n"
                 << "USAGE:\n   " << command_ << " help [command]\n\n"
                 << "ALIASES:\n   help, h\n";
            return {};
        }
        return Fail(fmt::format("No help topic for {}", log::Quote(topics.front())));
    }

    // Collects all rows before printing, because the width of the first column depends on the
    // longest name. It reads options_, so the help option is listed with the app's own.
    void printAppHelp() {
        struct Row {
            std::string names, text;
        };
        std::vector<Row> rows;
        for (const auto& option : options_) {
            Row row;
            row.names = "--" + option.name;
            if (option.name == "help") {
                row.names += ", -h";
            } else if (option.kind == Kind::Text) {
                row.names += " value";
            }
            row.text = option.usage;
            if (option.required) row.text += " (required)";
            // A boolean shows its default even when that is false; a text option shows one only
            // when it is not empty.
            if (option.kind == Kind::Bool && option.name != "help") {
                row.text += fmt::format(" (default: {})", startValue(option));
            } else if (option.kind == Kind::Text && !option.defaultValue.empty()) {
                row.text += fmt::format(" (default: {})", log::Quote(option.defaultValue));
            }
            if (!option.envVar.empty()) row.text += " [$" + option.envVar + "]";
            rows.push_back(std::move(row));
        }
        size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.names.size());

        out_ << "NAME:\n   " << command_ << " - " << app_.usage << "\n\n"
             << "USAGE:\n   " << command_ << " [global options] [command] [arguments...]\n\n"
             << "COMMANDS:\n   help, h  " << helpCommandUsage << "\n\n"
             << "GLOBAL OPTIONS:\n";
        for (const auto& row : rows) {
            // Pads to the widest name plus two blanks: with a width of 14, the 10 characters of
            // "--help, -h" are followed by 6 blanks.
            out_ << "   " << row.names << std::string(width - row.names.size() + 2, ' ') << row.text
                 << "\n";
        }
    }

    const App& app_;
    std::vector<Option> options_;
    std::string command_;
    std::ostream& out_;
    Context context_;
};

Result<void> Run(const App& app, const std::vector<std::string>& args, const Environment& env,
                 std::ostream& out) {
    // The first argument is the program path, and its last part becomes the name in the help
    // texts. With no arguments at all, that name is ".".
    Parser parser(app, BaseName(args.empty() ? std::string_view() : args.front()), out);
    return parser.run(args, env);
}

// Expects an array that ends with a null pointer; a null array gives an empty environment.
Environment EnvironmentFrom(const char* const* envp) {
    Environment env;
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        const char* entry = *envp;
        // Splits at the first "=", so a value may contain more of them. Entries without one are
        // skipped.
        const char* eq = std::strchr(entry, '=');
        if (eq == nullptr) continue;
        env.emplace(std::string(entry, eq), std::string(eq + 1));  // keeps the first
    }
    return env;
}

std::string BaseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Text made only of slashes has been cut down to one by now. It must be returned here, since
    // taking the part after the last slash would leave nothing. "/usr/bin/app/" loses its trailing
    // slash and ends up as "app".
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

}  // namespace vesk::cli
