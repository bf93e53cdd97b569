// Arguments in JSON, the form `call --json` prints them in, so that output can be fed back in:
// int32 as a number, an enumeration as its enumerator's name or a number, a record as an object
// of its fields (missing fields keep their defaults), an array as an array. Records are read and
// printed through their descriptions in record_fields.h. Errors read "WHERE: PROBLEM", WHERE
// being the chain of fields and elements down to the faulty value, as in the word syntax.
#pragma once

#include "record_fields.h"
#include "typed_values.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quenvar::tool {

/** A word that holds JSON rather than the word syntax: it starts with '{', '[' or '"'. */
bool isJsonWord(std::string_view word);

/** Parses a JSON text; the message says where it is malformed. */
ParseError parseJsonText(std::string_view text, nlohmann::json& out);

/** value printed for a message, cut short if long. */
std::string jsonForMessage(const nlohmann::json& value);

ParseError fromJson(const nlohmann::json& value, int32_t& out);
ParseError fromJson(const nlohmann::json& value, std::string& out);
template <typename E>
    requires std::is_enum_v<E>
ParseError fromJson(const nlohmann::json& value, E& out);
template <typename T>
ParseError fromJson(const nlohmann::json& value, std::vector<T>& out);
template <DescribedRecord Record>
ParseError fromJson(const nlohmann::json& value, Record& out);

template <DescribedRecord Record>
nlohmann::json recordJson(const Record& record);

template <typename E>
    requires std::is_enum_v<E>
ParseError fromJson(const nlohmann::json& value, E& out) {
    if (value.is_string()) {
        const std::vector<std::string> word = {value.get<std::string>()};
        ArgumentCursor cursor(word);
        return Codec<E>::parse(cursor, out);
    }
    int32_t number = 0;
    if (!value.is_number_integer()) {
        return "expected a " + Codec<E>::typeName() + " (a name or a number), got " +
               jsonForMessage(value);
    }
    if (ParseError error = fromJson(value, number)) return error;
    out = static_cast<E>(number);
    return std::nullopt;
}

template <typename T>
ParseError fromJson(const nlohmann::json& value, std::vector<T>& out) {
    if (!value.is_array()) return "expected an array, got " + jsonForMessage(value);
    std::vector<T> elements(value.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        if (ParseError error = fromJson(value[i], elements[i])) {
            return "element " + std::to_string(i) + ": " + *error;
        }
    }
    out = std::move(elements);
    return std::nullopt;
}

template <DescribedRecord Record>
ParseError fromJson(const nlohmann::json& value, Record& out) {
    const std::string record = recordName(Record::descriptor);
    if (!value.is_object()) {
        return "expected a " + record + " object, got " + jsonForMessage(value);
    }
    for (const auto& item : value.items()) {
        // Named apart from the loop: a lambda cannot capture a structured binding before clang 16.
        const std::string& key = item.key();
        const nlohmann::json& member = item.value();
        bool known = false;
        ParseError error;
        forEachField<Record>([&](auto field) {
            using F = decltype(field);
            if (known || F::name != key) return;
            known = true;
            if (ParseError fieldError = fromJson(member, out.*F::member)) {
                error = key + ": " + *fieldError;
            }
        });
        if (!known) return unknownFieldMessage<Record>(record, key);
        if (error) return error;
    }
    return std::nullopt;
}

template <DescribedRecord Record>
nlohmann::json recordJson(const Record& record) {
    nlohmann::json object = nlohmann::json::object();
    forEachField<Record>([&](auto field) {
        using F = decltype(field);
        object[std::string(F::name)] = record.*F::member;
    });
    return object;
}

}  // namespace quenvar::tool
