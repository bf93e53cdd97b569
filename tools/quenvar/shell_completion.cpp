/*
 * Turns a half-typed command line into the words that could stand at the cursor.
 * completeCommandLine looks for the subcommand, then walks the words between it and the cursor,
 * sorting them into options given, names already disabled and positionals. From these it decides
 * whether the cursor is on an option's value, an option name or an argument, and filters the
 * matching names by what has been typed so far. State lives in locals for one call, while the
 * registry is read afresh when an instance name is wanted.
 */
#include "shell_completion.h"

#include "argument_completion.h"
#include "generic_call.h"
#include "operation_catalogue.h"
#include "panel_service.h"
#include "service_lookup.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace quenvar::tool {

namespace {

// An empty group is how CLI11 hides a subcommand, so a hidden one is neither offered nor
// recognised as the command on the line.
std::vector<const CLI::App*> visibleSubcommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// Tells an option that consumes the next word from a flag; completeCommandLine relies on it to
// avoid counting a value as a positional.
bool takesValue(const CLI::Option& option) {
    return !option.get_type_name().empty() && option.get_expected_max() != 0;
}

// The option a word names ("--socket", "-c"), or null.
const CLI::Option* optionNamed(const CLI::App& command, const std::string& word) {
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional()) continue;
        for (const std::string& name : option->get_lnames()) {
            if (word == "--" + name) return option;
        }
        for (const std::string& name : option->get_snames()) {
            if (word == "-" + name) return option;
        }
    }
    return nullptr;
}

// Offers long names only. The test runs on the name with its dashes, so a lone "-" matches each of
// them.
std::vector<std::string> optionCandidates(const CLI::App& command,
                                          const std::set<const CLI::Option*>& given,
                                          const std::string& current) {
    std::vector<std::string> out;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional() || option->get_group().empty()) continue;
        // An option given already is not offered again, unless it may be repeated.
        if (given.contains(option) && option->get_expected_max() <= 1) continue;
        for (const std::string& name : option->get_lnames()) {
            if (("--" + name).starts_with(current)) out.push_back("--" + name);
        }
    }
    return out;
}

// A list of names separated by commas: the names left that start with what follows the last
// comma, each after the words before it.
std::vector<std::string> listCandidates(const std::vector<std::string>& names,
                                        const std::set<std::string>& taken,
                                        const std::string& current) {
    // With "a,b,c" typed the prefix is "a,b,", used gains a and b, and a name "cat" comes back as
    // the whole word "a,b,cat", not just its tail.
    const size_t comma = current.rfind(',');
    const std::string prefix = comma == std::string::npos ? "" : current.substr(0, comma + 1);
    std::set<std::string> used = taken;
    // The prefix is empty or ends in a comma, so find succeeds on each pass and start finally
    // lands on prefix.size().
    for (size_t start = 0; start < prefix.size();) {
        const size_t end = prefix.find(',', start);
        used.insert(prefix.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (!used.contains(name) && name.starts_with(current.substr(prefix.size()))) {
            out.push_back(prefix + name);
        }
    }
    return out;
}

// Only the spellings compared here have candidates; another option yields an empty list. The
// result is already filtered by current, except for the ":files" marker.
std::vector<std::string> valueCandidates(const std::string& option,
                                         const std::set<std::string>& disabled,
                                         const std::string& current) {
    if (option == "--socket") return {":files"};
    if (option == "--instance") {
        // The names registered now; an unusable registry offers none.
        std::vector<std::string> out;
        for (const RegisteredService& service : readRegistry().services) {
            if (service.instance.starts_with(current)) out.push_back(service.instance);
        }
        return out;
    }
    if (option == "--disable") {
        std::vector<std::string> names;
        for (const OperationEntry& entry : operationCatalogue()) {
            if (entry.tableIndex) names.emplace_back(entry.name);
        }
        return listCandidates(names, disabled, current);
    }
    if (option == "--reply") {
        std::vector<std::string> names;
        for (const ItemType& type : itemTypes()) {
            // A type without a reader cannot decode a reply, so it is left out.
            if (type.read != nullptr) names.emplace_back(type.name);
        }
        return listCandidates(names, {}, current);
    }
    return {};
}

}  // namespace

std::vector<std::string> completeCommandLine(const CLI::App& app,
                                             std::span<const std::string> words) {
    if (words.empty()) return {};
    const std::string& current = words.back();
    const std::span<const std::string> before = words.first(words.size() - 1);

    const CLI::App* command = nullptr;
    size_t i = 0;
    // The increment runs before the condition is tested again, so i ends one past the subcommand:
    // with "call ping" before the cursor, i stops at 1 and the next loop starts with "ping".
    for (; i < before.size() && command == nullptr; ++i) {
        for (const CLI::App* sub : visibleSubcommands(app)) {
            if (sub->get_name() == before[i]) command = sub;
        }
    }
    if (command == nullptr) {
        std::vector<std::string> out;
        if (current.starts_with("-")) return optionCandidates(app, {}, current);
        for (const CLI::App* sub : visibleSubcommands(app)) {
            if (sub->get_name().starts_with(current)) out.push_back(sub->get_name());
        }
        return out;
    }

    // The subcommand's words: options (and their values) apart from positionals.
    std::set<const CLI::Option*> given;
    std::set<std::string> disabled;
    std::vector<std::string> positionals;
    std::string awaitingValue;  // the option whose value the current word is
    bool optionsEnded = false;
    for (; i < before.size(); ++i) {
        const std::string& word = before[i];
        const CLI::Option* option = optionsEnded ? nullptr : optionNamed(*command, word);
        if (word == "--" && !optionsEnded) {
            optionsEnded = true;
        } else if (option != nullptr) {
            given.insert(option);
            if (!takesValue(*option)) continue;
            // An option with nothing between it and the cursor leaves its value to the current
            // word.
            if (i + 1 == before.size()) {
                awaitingValue = word;
                break;
            }
            // The value is consumed here, so one that starts with a dash or equals "--" is not
            // read as an option or as the end of options.
            const std::string& value = before[++i];
            // Only --disable values are split: for "a,b" comma is 1 and then 3 (the size), giving
            // a and b, and from becomes 4, which ends the loop. Names from repeated options add up
            // in one set.
            for (size_t from = 0; word == "--disable" && from <= value.size();) {
                const size_t comma = std::min(value.find(',', from), value.size());
                disabled.insert(value.substr(from, comma - from));
                from = comma + 1;
            }
        } else {
            positionals.push_back(word);
        }
    }
    // This comes before the option test, so a value beginning with a dash is completed as a value.
    if (!awaitingValue.empty()) return valueCandidates(awaitingValue, disabled, current);
    // An option, unless the word is a negative number, which is an argument.
    const bool negativeNumber = current.size() > 1 && current[0] == '-' &&
                                std::isdigit(static_cast<unsigned char>(current[1]));
    if (!optionsEnded && current.starts_with("-") && !negativeNumber) {
        return optionCandidates(*command, given, current);
    }

    const std::string name = command->get_name();
    if (name == "call") {
        if (positionals.empty()) {
            std::vector<std::string> out;
            for (const OperationEntry& entry : operationCatalogue()) {
                if (entry.name.starts_with(current)) out.emplace_back(entry.name);
            }
            return out;
        }
        return completeCallArgument(positionals.front(),
                                    std::span<const std::string>(positionals).subspan(1), current);
    }
    if (name == "describe" && positionals.empty()) {
        std::vector<std::string> out;
        for (const OperationEntry& entry : operationCatalogue()) {
            if (entry.name.starts_with(current)) out.emplace_back(entry.name);
        }
        for (const TypeEntry& type : typeCatalogue()) {
            if (type.name.starts_with(current)) out.push_back(type.name);
        }
        return out;
    }
    // With one positional, only "set" leads to further names; with two or more there is nothing
    // left to offer.
    if (name == "shell" && positionals.size() <= 1) {
        // The reference service's commands, and the entries its set takes.
        const std::vector<std::string> words = positionals.empty()
                                                       ? PanelService::shellCommandNames()
                                                       : positionals.front() == "set"
                                                                 ? PanelService::settableStateNames()
                                                                 : std::vector<std::string>{};
        std::vector<std::string> out;
        for (const std::string& word : words) {
            if (word.starts_with(current)) out.push_back(word);
        }
        return out;
    }
    // The first positional gets no candidates; the ones after it are handed on as the items before
    // the current word.
    if (name == "transact" && !positionals.empty()) {
        return completeTransactItem(std::span<const std::string>(positionals).subspan(1), current);
    }
    return {};
}

}  // namespace quenvar::tool
