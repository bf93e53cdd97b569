#include "help_pages.h"

#include <sstream>

namespace quenvar::tool {

namespace {

// Text for roff: backslashes and hyphens escaped, a line that would start with a control
// character guarded.
std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        lineStart = c == '\n';
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// The option as --help names it: "-c,--count COUNT", "--reply ITEM=status", "code CODE".
std::string optionTerm(const CLI::Option& option) {
    std::string term = "\\fB" + roff(option.get_name(option.get_positional(), true)) + "\\fR";
    const std::string type = option.get_type_name();
    if (!type.empty() && option.get_expected_max() != 0) term += " \\fI" + roff(type) + "\\fR";
    if (!option.get_default_str().empty()) term += "=" + roff(option.get_default_str());
    if (option.get_required()) term += " (required)";
    return term;
}

void appendOptions(std::ostringstream& page, const CLI::App& command) {
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_group().empty()) continue;
        page << ".TP\n" << optionTerm(*option) << "\n" << roff(option->get_description()) << "\n";
    }
}

// Verbatim lines, as --help prints them, for footers laid out as tables.
void appendPreformatted(std::ostringstream& page, const std::string& text) {
    if (text.empty()) return;
    page << ".PP\n.nf\n" << roff(text) << (text.back() == '\n' ? "" : "\n") << ".fi\n";
}

}  // namespace

std::string manPage(const CLI::App& app, const std::string& version) {
    std::ostringstream page;
    page << ".TH QUENVAR 1 \"\" \"" << roff(version) << "\" \"User Commands\"\n"
         << ".SH NAME\nquenvar \\- " << roff(app.get_description()) << "\n"
         << ".SH SYNOPSIS\n.B quenvar\n[\\fB\\-\\-help\\fR] [\\fB\\-\\-version\\fR] "
            "\\fISUBCOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n"
         << ".SH OPTIONS\n";
    appendOptions(page, app);
    page << ".SH SUBCOMMANDS\n";
    for (const CLI::App* command : app.get_subcommands([](const CLI::App* sub) {
             return !sub->get_group().empty();
         })) {
        page << ".SS \"quenvar " << roff(command->get_name()) << "\"\n"
             << roff(command->get_description()) << "\n";
        appendOptions(page, *command);
        // A subcommand without a footer of its own shows the program's, given once below.
        if (command->get_footer() != app.get_footer()) {
            appendPreformatted(page, command->get_footer());
        }
    }
    page << ".SH EXIT STATUS\n";
    appendPreformatted(page, app.get_footer());
    page << ".SH SEE ALSO\nThe documentation of the display interface's tool, docs/cli.md in its "
            "sources.\n";
    return page.str();
}

}  // namespace quenvar::tool
