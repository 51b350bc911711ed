// Writes vesk(1) in roff to standard output, its OPTIONS and ENVIRONMENT made from the option
// table the program parses with, so the page cannot drift from --help.
// Usage: vesk-manpage VERSION DATE

#include <iostream>
#include <string>
#include <string_view>

#include "cmd/vesk/options.hpp"

namespace {

// Text as roff takes it literally: a backslash is roff's escape, "-" would be set as a hyphen
// (a copied option would then not work), and a line starting with "." or "'" is a request.
std::string roff(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

void writePage(std::ostream& out, std::string_view version, std::string_view date) {
    const auto options = vesk::Options();
    out << ".TH VESK 1 \"" << roff(date) << "\" \"vesk " << roff(version)
        << "\" \"User Commands\"\n"
        << ".SH NAME\n"
        << "vesk \\- static web\\-page server in front of a Gitea forge\n"
        << ".SH SYNOPSIS\n"
        << ".B vesk\n"
        << "[\\fIoptions\\fR]\n"
        << ".br\n"
        << ".B vesk help\n"
        << ".SH DESCRIPTION\n"
        << ".B vesk\n"
        << "publishes the branch pages of every repository of a Gitea instance as a web site "
           "on \\fIuser\\fR.\\fIpages domain\\fR and on custom domains, with certificates "
           "obtained on demand from an ACME authority.\n"
        << ".PP\n"
        << "Each option may instead be given by its environment variable; an option on the "
           "command line wins over its variable. A variable that is defined, even as the empty "
           "text, counts as given.\n"
        << ".PP\n"
        << "An option is written with one or two dashes, its value after \\(lq=\\(rq or as the "
           "next argument; a boolean option takes its value only after \\(lq=\\(rq.\n"
        << ".SH OPTIONS\n";
    for (const auto& option : options) {
        out << ".TP\n"
            << ".B \\-\\-" << roff(option.name);
        if (option.kind == vesk::cli::Kind::Text) out << " \\fIvalue\\fR";
        out << "\n" << roff(option.usage) << ".\n";
        if (option.required) out << "Required.\n";
        if (!option.defaultValue.empty()) {
            // \% keeps a URL from being hyphenated where it breaks.
            out << "Default: \\fB\\%" << roff(option.defaultValue) << "\\fR.\n";
        }
        if (!option.envVar.empty()) {
            out << "Environment: \\fB" << roff(option.envVar) << "\\fR.\n";
        }
    }
    out << ".TP\n"
        << ".BR \\-\\-help \", \" \\-h\n"
        << "Show the help screen and exit.\n"
        << ".SH ENVIRONMENT\n";
    for (const auto& option : options) {
        if (option.envVar.empty()) continue;
        out << ".TP\n"
            << ".B " << roff(option.envVar) << "\n"
            << "The value of \\fB\\-\\-" << roff(option.name) << "\\fR.\n";
    }
    out << ".SH FILES\n"
        << ".TP\n"
        << ".I /etc/default/vesk\n"
        << "The settings of the service: every option's variable and every limit, with its "
           "default.\n"
        << ".TP\n"
        << ".I /var/lib/vesk\n"
        << "The service's state: certificates and the ACME account.\n"
        << ".SH EXIT STATUS\n"
        << "0 after the help screen; 1 after a usage failure or when the server stops on a "
           "fatal failure, which it logs.\n"
        << ".SH SEE ALSO\n"
        << ".I /usr/share/doc/vesk/README.md\n"
        << "and\n"
        << ".I /usr/share/doc/vesk/deploying.md\n"
        << "for the routing, the limits and running the service.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vesk-manpage VERSION DATE\n";
        return 2;
    }
    writePage(std::cout, argv[1], argv[2]);
    return std::cout.flush() ? 0 : 1;
}
