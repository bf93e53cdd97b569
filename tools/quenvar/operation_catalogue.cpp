/*
 * Turns each operation type in CatalogueOperations into a run-time entry: its name, transaction
 * code, printable signature and a function that prepares calls. Templates are expanded over the
 * indices of that tuple, so an operation's position decides its code and table index. A call goes
 * through prepareCall, which reads the words into typed inputs with parseInput, and then through
 * the returned run, which calls the service and formats the answer. The enumerations and records
 * are gathered from the same member-function types. Both lists are built on first use and kept,
 * and the lookups return pointers into them.
 */
#include "operation_catalogue.h"

#include "json_arguments.h"
#include "operation_signature.h"
#include "record_fields.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quenvar::tool {

using display::IDisplay;
using display::Operation;

namespace {

using CatalogueOperations = decltype(std::tuple_cat(
        std::declval<display::DisplayOperations>(),
        std::declval<std::tuple<Operation<&IDisplay::getInterfaceVersion, "getInterfaceVersion">,
                                Operation<&IDisplay::getInterfaceHash, "getInterfaceHash">>>()));

// Types for which a lack of words is an error in itself. For the others parseInput passes even an
// exhausted cursor to Codec<T>::parse, which decides.
template <typename T>
inline constexpr bool kTakesOneWord = std::is_same_v<T, int32_t> || std::is_enum_v<T>;

template <typename Op>
std::vector<std::string> parameterTypesOf() {
    using Sig = Signature<std::remove_cv_t<decltype(Op::method)>>;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return std::vector<std::string>{
                Codec<std::tuple_element_t<I, typename Sig::Inputs>>::typeName()...};
    }(std::make_index_sequence<Sig::kInputCount>());
}

// The lists run in parallel and only types bounds the loop, so names needs at least as many
// elements. Two int32 inputs a and b of an operation f with result R give "f(int32 a, int32 b) ->
// R".
std::string signatureText(std::string_view name, const std::vector<std::string>& types,
                          const std::vector<std::string>& names, const std::string& result) {
    std::string text = std::string(name) + "(";
    for (size_t i = 0; i < types.size(); ++i) {
        text += (i == 0 ? "" : ", ") + types[i] + " " + names[i];
    }
    return text + ") -> " + result;
}

// Reads one input from the front of words, either as a single JSON word or in the type's own word
// form. The echo grows only on success, so after a failure it holds just the inputs before the
// failing one.
template <typename T>
ParseError parseInput(ArgumentCursor& words, size_t position, T& out, nlohmann::json& echo) {
    // Positions count from 0 but messages from 1: an int32 at position 0 is reported as "argument
    // 1 (int32)".
    const std::string where =
            "argument " + std::to_string(position + 1) + " (" + Codec<T>::typeName() + ")";
    if (kTakesOneWord<T> && words.done()) return "missing " + where;
    if (!words.done() && isJsonWord(words.peek())) {
        // One JSON word is the whole value, an array included.
        nlohmann::json value;
        ParseError error = parseJsonText(words.take(), value);
        if (!error) error = fromJson(value, out);
        if (error) return where + ": " + *error;
    } else if (ParseError error = Codec<T>::parse(words, out)) {
        return where + ": " + *error;
    }
    // The echo is made from the value as read, not from the words, so both ways of writing a value
    // are echoed in the same form.
    echo.push_back(Codec<T>::json(out));
    return std::nullopt;
}

template <typename Op>
PreparedCall prepareCall(std::span<const std::string> words) {
    using Sig = Signature<std::remove_cv_t<decltype(Op::method)>>;
    PreparedCall call;
    typename Sig::Inputs inputs;
    ArgumentCursor cursor(words);
    ParseError error;
    // The && fold reads the inputs from left to right and stops at the first error. The order
    // matters because all inputs share one cursor, and each starts where the previous one stopped.
    [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((error = parseInput(cursor, I, std::get<I>(inputs), call.arguments), !error) &&
               ...);
    }(std::make_index_sequence<Sig::kInputCount>());
    // Words left over after the last input are refused, not ignored.
    if (!error && !cursor.done()) error = "unexpected argument '" + cursor.peek() + "'";
    if (error) {
        call.error = std::string(Op::name) + ": " + *error;
        return call;
    }
    // The closure owns the typed inputs and only reads them, so run no longer needs the words and
    // can be called more than once.
    call.run = [inputs = std::move(inputs)](IDisplay& target) {
        typename Sig::Result result{};
        CallResult outcome;
        // The member function takes the inputs in order and then the address of result, matching
        // Signature, which treats the last parameter as the output.
        outcome.status = std::apply(
                [&](const auto&... in) { return (target.*Op::method)(in..., &result); }, inputs);
        if (outcome.status.isOk()) {
            outcome.resultText = Codec<typename Sig::Result>::text(result);
            outcome.resultJson = Codec<typename Sig::Result>::json(result);
        }
        return outcome;
    };
    return call;
}

template <size_t Index>
OperationEntry entryAt() {
    using Op = std::tuple_element_t<Index, CatalogueOperations>;
    const bool inTable = Index < display::kDisplayOperationCount;
    // The code follows from the position: Index 2 gets FIRST_CALL_TRANSACTION + 2. The table must
    // therefore keep the interface's transaction order, or a name would be paired with another
    // operation's code.
    transaction_code_t code = static_cast<transaction_code_t>(FIRST_CALL_TRANSACTION + Index);
    if (!inTable) {
        code = Index == display::kDisplayOperationCount ? display::kGetInterfaceVersionCode
                                                        : display::kGetInterfaceHashCode;
    }
    using Sig = Signature<std::remove_cv_t<decltype(Op::method)>>;
    std::vector<std::string> parameters = parameterTypesOf<Op>();
    std::vector<std::string> names(Op::parameterNames.begin(), Op::parameterNames.end());
    std::string result = Codec<typename Sig::Result>::typeName();
    // Built before parameters, names and result are moved into the entry below; afterwards they
    // could no longer be read here.
    std::string signature = signatureText(Op::name, parameters, names, result);
    return {Op::name,
            code,
            std::move(signature),
            std::move(parameters),
            std::move(names),
            std::move(result),
            inTable ? std::optional<size_t>(Index) : std::nullopt,
            &prepareCall<Op>};
}

template <size_t... I>
std::vector<OperationEntry> buildCatalogue(std::index_sequence<I...>) {
    return {entryAt<I>()...};
}

template <typename T>
inline constexpr bool kIsRecord = requires { T::descriptor; };

// A field's type as the signatures would name it.
template <typename T>
std::string fieldTypeName() {
    if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
        return Codec<int32_t>::typeName() + "[]";
    } else {
        return Codec<T>::typeName();
    }
}

template <DescribedRecord Record>
std::vector<TypeEntry::Field> fieldsOf() {
    std::vector<TypeEntry::Field> fields;
    const Record defaults{};
    forEachField<Record>([&](auto field) {
        using F = decltype(field);
        // The default comes from a value-initialised record, read through the field's member
        // pointer.
        fields.push_back({std::string(F::name), fieldTypeName<FieldType<F, Record>>(),
                          nlohmann::json(defaults.*F::member)});
    });
    return fields;
}

// Adds T, or what T is an array of, when it is an enumeration or a record not seen yet.
template <typename T>
void addType(std::vector<TypeEntry>& types) {
    // Types are told apart by their printed name, so one used by several operations is listed
    // once, at its first use.
    const auto seen = [&](const std::string& name) {
        return std::ranges::any_of(types, [&](const TypeEntry& type) { return type.name == name; });
    };
    if constexpr (std::is_enum_v<T>) {
        TypeEntry entry{TypeEntry::Kind::kEnumeration, Codec<T>::typeName(), {}, {}, {}};
        if (seen(entry.name)) return;
        for (T value : ndk::enum_range<T>()) {
            entry.enumerators.emplace_back(toString(value), static_cast<int32_t>(value));
        }
        types.push_back(std::move(entry));
    } else if constexpr (kIsRecord<T>) {
        // A record without a description stops the build here, so it cannot be left out of the
        // list unnoticed.
        static_assert(DescribedRecord<T>, "every record an operation uses is in record_fields.h");
        std::string name = recordName(T::descriptor);
        if (seen(name)) return;
        types.push_back({TypeEntry::Kind::kRecord, std::move(name), {}, T::descriptor, fieldsOf<T>()});
    }
}

template <typename T>
void addTypes(std::vector<TypeEntry>& types) {
    // Takes off one container layer, so a vector of LightState lists LightState. std::string has a
    // value_type too and is excluded, or it would be taken for a container of char.
    if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
        addType<typename T::value_type>(types);
    } else {
        addType<T>(types);
    }
}

template <typename Op>
void addTypesOf(std::vector<TypeEntry>& types) {
    using Sig = Signature<std::remove_cv_t<decltype(Op::method)>>;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (addTypes<std::tuple_element_t<I, typename Sig::Inputs>>(types), ...);
    }(std::make_index_sequence<Sig::kInputCount>());
    // The result comes after the inputs, which is part of the order typeCatalogue promises.
    addTypes<typename Sig::Result>(types);
}

template <size_t... I>
std::vector<TypeEntry> buildTypes(std::index_sequence<I...>) {
    std::vector<TypeEntry> types;
    (addTypesOf<std::tuple_element_t<I, CatalogueOperations>>(types), ...);
    return types;
}

}  // namespace

const std::vector<OperationEntry>& operationCatalogue() {
    // A function-local static is initialised once, even when several threads arrive together. The
    // list is not changed afterwards, so pointers to its entries stay valid.
    static const std::vector<OperationEntry> catalogue =
            buildCatalogue(std::make_index_sequence<std::tuple_size_v<CatalogueOperations>>());
    return catalogue;
}

const std::vector<TypeEntry>& typeCatalogue() {
    static const std::vector<TypeEntry> types =
            buildTypes(std::make_index_sequence<std::tuple_size_v<CatalogueOperations>>());
    return types;
}

const TypeEntry* findType(std::string_view name) {
    for (const TypeEntry& type : typeCatalogue()) {
        if (type.name == name) return &type;
    }
    return nullptr;
}

const OperationEntry* findOperation(std::string_view name) {
    for (const OperationEntry& entry : operationCatalogue()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const OperationEntry* findOperationByCode(transaction_code_t code) {
    for (const OperationEntry& entry : operationCatalogue()) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

// Names are tried first; only a word that is no operation's name is read as a number.
const OperationEntry* findOperationNamed(std::string_view word) {
    if (const OperationEntry* entry = findOperation(word)) return entry;
    int32_t code = 0;
    // parseInt32 returns an error when it fails, so a true condition means the word is not a
    // number either.
    if (parseInt32(word, code)) return nullptr;
    return findOperationByCode(static_cast<transaction_code_t>(code));
}

std::vector<std::string_view> operationNameList() {
    std::vector<std::string_view> names;
    for (const OperationEntry& entry : operationCatalogue()) names.push_back(entry.name);
    return names;
}

std::string operationNames(const OperationSet& operations) {
    std::string names;
    for (const OperationEntry& entry : operationCatalogue()) {
        // The tableIndex test must come first: the version and hash queries have none to
        // dereference, and so are never listed.
        if (entry.tableIndex && operations.test(*entry.tableIndex)) {
            names += (names.empty() ? "" : ", ") + std::string(entry.name);
        }
    }
    return names;
}

}  // namespace quenvar::tool
