// The reference and the manual page against the tool itself: docs/cli.md and quenvar.1 say what
// --help says, for every subcommand.
#include "cli_harness.h"

#include <algorithm>
#include <set>

namespace {

using namespace cli_test;

// One entry of a help listing: the words that name it ("-c", "--count", "COUNT") and what it
// does, its whitespace collapsed.
struct HelpEntry {
    std::set<std::string> names;
    std::string description;
};

std::string collapsed(const std::string& text) {
    std::string out;
    std::istringstream words(text);
    for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Entries are lines indented by two spaces, the name and the description apart by two or more;
// a deeper indented line continues the description. After "Excludes:" or "Needs:" come the other
// options it names, which --help may set off from the description by a single space.
std::vector<HelpEntry> entriesOf(const std::vector<std::string>& lines) {
    std::vector<HelpEntry> entries;
    for (const std::string& line : lines) {
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            size_t gap = line.find("  ", 2);
            std::string name = line.substr(2, gap == std::string::npos ? gap : gap - 2);
            std::string description = gap == std::string::npos ? "" : line.substr(gap);
            if (const size_t relation = std::min(name.find(" Excludes:"), name.find(" Needs:"));
                relation != std::string::npos) {
                std::istringstream rest(name.substr(relation));
                std::string word;
                rest >> word;  // the keyword
                std::string text;
                while (rest >> word) {
                    if (text.empty() && word.starts_with("-")) continue;
                    text += " " + word;
                }
                description = text + " " + description;
                name.resize(relation);
            }
            HelpEntry entry;
            std::string word;
            for (char c : name + " ") {
                if (c == ' ' || c == ',') {
                    if (const size_t equals = word.find('='); equals != std::string::npos) word.resize(equals);
                    if (!word.empty() && word != "REQUIRED" && word != "...") entry.names.insert(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            entry.description = collapsed(description);
            entries.push_back(entry);
        } else if (line.rfind("    ", 0) == 0 && !entries.empty()) {
            entries.back().description = collapsed(entries.back().description + " " + line);
        }
    }
    return entries;
}

// The entry lines of --help: those of its "Options:", "Positionals:" and "Subcommands:" lists.
std::vector<HelpEntry> helpEntries(const std::string& help, std::vector<std::string>* other) {
    std::vector<std::string> listed;
    bool inList = false;
    for (const std::string& line : linesOf(help)) {
        if (line == "Options:" || line == "Positionals:" || line == "Subcommands:") {
            inList = true;
        } else if (line.empty()) {
            inList = false;
        } else if (inList) {
            listed.push_back(line);
        } else if (other != nullptr && line.rfind("Usage: ", 0) != 0) {
            other->push_back(line);
        }
    }
    return entriesOf(listed);
}

// The first block of the section "## `quenvar NAME`" of docs/cli.md (of the page's top with no
// name).
std::vector<std::string> docsBlock(const std::string& docs, const std::string& name) {
    size_t start = 0;
    if (!name.empty()) {
        start = docs.find("\n## `quenvar " + name + "`\n");
        if (start == std::string::npos) return {};
    }
    const size_t open = docs.find("```\n", start);
    const size_t close = docs.find("\n```", open + 4);
    if (open == std::string::npos || close == std::string::npos) return {};
    return linesOf(docs.substr(open + 4, close - open - 4));
}

std::string unroffed(std::string page) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"\\&", ""}, {"\\-", "-"}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\e", "\\"}}) {
        for (size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
            page.replace(at, from.size(), to);
        }
    }
    return page;
}

// docs/cli.md and the manual page say what --help says: every subcommand and option, with the
// same description, and nothing --help lacks.
TEST(CliDocumentation, DocsAndManualPageAgreeWithHelp) {
    const std::string docs = readFile(QUENVAR_CLI_DOC);
    const std::string page = readFile(QUENVAR_MAN_PAGE);
    ASSERT_FALSE(docs.empty());
    ASSERT_FALSE(page.empty()) << "the build writes the manual page";
    const std::string manual = unroffed(page);
    const std::string manualCollapsed = collapsed(manual);

    std::vector<std::string> names = {""};
    for (const HelpEntry& entry : helpEntries(run({"--help"}).out, nullptr)) {
        if (!entry.names.contains("--help") && !entry.names.contains("--version")) {
            names.push_back(*entry.names.begin());
        }
    }
    ASSERT_GT(names.size(), 5u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.empty() ? "quenvar" : "quenvar " + name);
        std::vector<std::string> other;
        const std::vector<HelpEntry> help =
                helpEntries(run(name.empty() ? std::vector<std::string>{"--help"}
                                             : std::vector<std::string>{name, "--help"})
                                    .out,
                            &other);
        ASSERT_FALSE(help.empty());
        const std::vector<std::string> block = docsBlock(docs, name);
        EXPECT_FALSE(block.empty()) << "no block in docs/cli.md";
        const std::vector<HelpEntry> documented = entriesOf(block);
        for (const HelpEntry& entry : help) {
            EXPECT_NE(manualCollapsed.find(entry.description), std::string::npos)
                    << "not in the manual page: " << entry.description;
            if (entry.names.contains("--help") || entry.names.contains("--version")) continue;
            size_t matches = 0;
            for (const HelpEntry& doc : documented) {
                if (!entry.names.contains(*doc.names.begin())) continue;
                ++matches;
                EXPECT_EQ(doc.description, entry.description) << *doc.names.begin();
            }
            EXPECT_EQ(matches, 1u) << "docs/cli.md lists " << *entry.names.begin() << " "
                                   << matches << " times";
        }
        for (const HelpEntry& doc : documented) {
            const bool inHelp = std::ranges::any_of(
                    help, [&](const HelpEntry& entry) { return entry.names.contains(*doc.names.begin()); });
            EXPECT_TRUE(inHelp) << "docs/cli.md lists " << *doc.names.begin() << ", --help does not";
        }
        // The description and the footer, line by line as --help lays them out.
        for (const std::string& line : other) {
            EXPECT_NE(manual.find(line), std::string::npos) << "not in the manual page: " << line;
        }
        if (!name.empty()) {
            EXPECT_NE(manual.find(".SS \"quenvar " + name + "\""), std::string::npos);
        }
    }
}

}  // namespace
