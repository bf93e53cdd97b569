/*
 * Looks up a name among the operations and then among the types their signatures use, and prints
 * what the catalogue says of it as text or as JSON. runDescribe does the lookup and picks one of
 * four renderers, which only read the entry they are given. The text and JSON renderers for
 * operations share kindOf, so both classify a type name in the same way. operationHelp puts a
 * usage line in front of the text description and adds the argument syntax after it.
 */
#include "describe.h"

#include "commands.h"
#include "nearest_match.h"
#include "typed_values.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace quenvar::tool {

namespace {

// What a signature's type name is: "enumeration", "record", "array of records", or "" for int32
// and string, which need no description ("primitive" in JSON).
std::string kindOf(const std::string& type) {
    const bool array = type.ends_with("[]");
    // The catalogue is searched by element type, so the brackets come off first: "Mode[]" is
    // looked up as "Mode", and the array part returns only in the wording of the result.
    const TypeEntry* entry = findType(array ? type.substr(0, type.size() - 2) : type);
    // Any name the catalogue does not hold ends here, and callers read the empty string as
    // "nothing to describe".
    if (entry == nullptr) return "";
    std::string kind = entry->kind == TypeEntry::Kind::kEnumeration ? "enumeration" : "record";
    return array ? "array of " + kind + "s" : kind;
}

std::string jsonKind(const std::string& type) {
    const std::string kind = kindOf(type);
    return kind.empty() ? "primitive" : kind;
}

// The hint names the element type, since that is the name kindOf found. For a record type "Rule[]"
// the note is "  (array of records: quenvar describe Rule)".
std::string typeNote(const std::string& type) {
    const std::string kind = kindOf(type);
    if (kind.empty()) return "";
    const std::string element = type.ends_with("[]") ? type.substr(0, type.size() - 2) : type;
    return "  (" + kind + ": quenvar describe " + element + ")";
}

}  // namespace

std::string describeOperation(const OperationEntry& entry) {
    std::string text = "operation " + std::string(entry.name) + ", transaction code " +
                       std::to_string(entry.code) + "\n  " + entry.signature + "\n";
    // Types and names are parallel lists indexed together, so an entry needs at least as many
    // names as types. Positions are shown from 1.
    for (size_t i = 0; i < entry.parameterTypes.size(); ++i) {
        text += "  in   " + std::to_string(i + 1) + "  " + entry.parameterTypes[i] + " " +
                entry.parameterNames[i] + typeNote(entry.parameterTypes[i]) + "\n";
    }
    text += "  out     " + entry.resultType + typeNote(entry.resultType) + "\n";
    // Tests whether an index is present, not its value, so an operation at table index 0 still
    // counts as one that can be disabled.
    text += entry.tableIndex ? "  serve --disable can answer it as unknown\n"
                             : "  answered by the service base; serve --disable cannot take it\n";
    return text;
}

nlohmann::json describeOperationJson(const OperationEntry& entry) {
    nlohmann::json parameters = nlohmann::json::array();
    for (size_t i = 0; i < entry.parameterTypes.size(); ++i) {
        parameters.push_back({{"position", i + 1},
                              {"name", entry.parameterNames[i]},
                              {"type", entry.parameterTypes[i]},
                              {"direction", "in"},
                              {"kind", jsonKind(entry.parameterTypes[i])}});
    }
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, so each entry here must keep that shape or the result becomes an array. The default
    // json type sorts its keys, so the order written here is not the order printed.
    return {{"kind", "operation"},
            {"name", entry.name},
            {"code", entry.code},
            {"signature", entry.signature},
            {"parameters", std::move(parameters)},
            {"result",
             {{"type", entry.resultType}, {"direction", "out"}, {"kind", jsonKind(entry.resultType)}}},
            {"disableable", entry.tableIndex.has_value()}};
}

std::string describeType(const TypeEntry& type) {
    if (type.kind == TypeEntry::Kind::kRecord) {
        std::string text = "record " + type.name + " (" + type.descriptor +
                           ")\n  fields in wire order, with their defaults:\n";
        // The first pass finds the widest name and type, the second pads to them. With names "id"
        // and "level" the width is 5, so "id" gets 5 - 2 + 2 = 5 spaces and "level" gets 2. The
        // subtraction is unsigned, so both passes must cover the same fields.
        size_t nameWidth = 0;
        size_t typeWidth = 0;
        for (const TypeEntry::Field& field : type.fields) {
            nameWidth = std::max(nameWidth, field.name.size());
            typeWidth = std::max(typeWidth, field.type.size());
        }
        for (const TypeEntry::Field& field : type.fields) {
            // The default is dumped as JSON, so a string default appears in quotes and an empty
            // one stays visible.
            text += "  " + field.name + std::string(nameWidth - field.name.size() + 2, ' ') +
                    field.type + std::string(typeWidth - field.type.size() + 2, ' ') +
                    field.defaultValue.dump() + "\n";
        }
        return text;
    }
    // Whatever is not a record is described as an enumeration, so a further kind would need its
    // own branch before this point.
    std::string text = "enumeration " + type.name + " (int32; any other value crosses unchanged)\n";
    size_t width = 0;
    for (const auto& [name, value] : type.enumerators) width = std::max(width, name.size());
    for (const auto& [name, value] : type.enumerators) {
        text += "  " + name + std::string(width - name.size() + 2, ' ') + std::to_string(value) +
                "\n";
    }
    return text;
}

nlohmann::json describeTypeJson(const TypeEntry& type) {
    if (type.kind == TypeEntry::Kind::kRecord) {
        nlohmann::json fields = nlohmann::json::array();
        for (const TypeEntry::Field& field : type.fields) {
            fields.push_back(
                    {{"name", field.name}, {"type", field.type}, {"default", field.defaultValue}});
        }
        return {{"kind", "record"},
                {"name", type.name},
                {"descriptor", type.descriptor},
                {"fields", std::move(fields)}};
    }
    nlohmann::json enumerators = nlohmann::json::array();
    for (const auto& [name, value] : type.enumerators) {
        enumerators.push_back({{"name", name}, {"value", value}});
    }
    return {{"kind", "enumeration"},
            {"name", type.name},
            {"backing", "int32"},
            {"enumerators", std::move(enumerators)}};
}

std::string operationHelp(const OperationEntry& entry) {
    std::string usage = "Usage: quenvar call [OPTIONS] " + std::string(entry.name);
    for (const std::string& name : entry.parameterNames) {
        std::string placeholder = name;
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast through unsigned char.
        for (char& c : placeholder) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        usage += " " + placeholder;
    }
    std::string text = usage + "\n\n" + describeOperation(entry);
    std::string syntax;
    std::vector<std::string> shown;
    for (const std::string& type : entry.parameterTypes) {
        std::string lines;
        // kindOf gives exactly "enumeration" only for a name without brackets, so the findType
        // below repeats a lookup that has just succeeded and its result needs no null check. An
        // array of enumerations takes the other branch.
        if (kindOf(type) == "enumeration") {
            // Its own enumerators rather than the generic line.
            const TypeEntry* described = findType(type);
            lines = "  " + type + ": ";
            for (size_t i = 0; i < described->enumerators.size(); ++i) {
                lines += (i == 0 ? "" : ", ") + described->enumerators[i].first;
            }
            lines += " (any case), or a number\n";
        } else {
            lines = argumentSyntax(type, false);
        }
        // Parameters that share a type would repeat the same syntax, so each distinct text is
        // added once, in order of first use. Two int32 parameters give one entry.
        if (!lines.empty() && std::ranges::find(shown, lines) == shown.end()) {
            shown.push_back(lines);
            syntax += lines;
        }
    }
    if (!syntax.empty()) text += "\nArguments:\n" + syntax + jsonArgumentHelp();
    return text + "\nOptions: --socket PATH, --json, --trace, --args JSON (quenvar call --help)\n";
}

// An operation takes precedence: types are searched only when no operation has the name, so at
// most one of the two pointers is set.
int runDescribe(const std::string& name, bool json) {
    const OperationEntry* operation = findOperationNamed(name);
    const TypeEntry* type = operation == nullptr ? findType(name) : nullptr;
    if (operation == nullptr && type == nullptr) {
        // The list holds views, not copies, so the catalogue's strings must stay alive until the
        // suggestion has been made.
        std::vector<std::string_view> names = operationNameList();
        for (const TypeEntry& entry : typeCatalogue()) names.push_back(entry.name);
        std::cerr << "quenvar: nothing is named '" << name << "'" << didYouMean(name, names)
                  << " (operations: quenvar list; enumerations and records: quenvar describe "
                     "--help)\n";
        return kExitUsage;
    }
    if (json) {
        std::cout << (operation != nullptr ? describeOperationJson(*operation)
                                           : describeTypeJson(*type))
                             .dump(2)
                  << "\n";
    } else {
        std::cout << (operation != nullptr ? describeOperation(*operation) : describeType(*type));
    }
    return kExitOk;
}

}  // namespace quenvar::tool
