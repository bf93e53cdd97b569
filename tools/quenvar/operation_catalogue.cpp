#include "operation_catalogue.h"

#include "json_arguments.h"
#include "operation_signature.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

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

template <typename T>
inline constexpr bool kTakesOneWord = std::is_same_v<T, int32_t> || std::is_enum_v<T>;

template <typename Op>
std::string signatureOf() {
    using Sig = Signature<std::remove_cv_t<decltype(Op::method)>>;
    std::string text = std::string(Op::name) + "(";
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((text += (I == 0 ? "" : ", ") +
                  Codec<std::tuple_element_t<I, typename Sig::Inputs>>::typeName()),
         ...);
    }(std::make_index_sequence<Sig::kInputCount>());
    return text + ") -> " + Codec<typename Sig::Result>::typeName();
}

template <typename T>
ParseError parseInput(ArgumentCursor& words, size_t position, T& out, nlohmann::json& echo) {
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
    [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((error = parseInput(cursor, I, std::get<I>(inputs), call.arguments), !error) &&
               ...);
    }(std::make_index_sequence<Sig::kInputCount>());
    if (!error && !cursor.done()) error = "unexpected argument '" + cursor.peek() + "'";
    if (error) {
        call.error = std::string(Op::name) + ": " + *error;
        return call;
    }
    call.run = [inputs = std::move(inputs)](IDisplay& target) {
        typename Sig::Result result{};
        CallResult outcome;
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
    transaction_code_t code = static_cast<transaction_code_t>(FIRST_CALL_TRANSACTION + Index);
    if (!inTable) {
        code = Index == display::kDisplayOperationCount ? display::kGetInterfaceVersionCode
                                                        : display::kGetInterfaceHashCode;
    }
    return {Op::name, code, signatureOf<Op>(),
            inTable ? std::optional<size_t>(Index) : std::nullopt, &prepareCall<Op>};
}

template <size_t... I>
std::vector<OperationEntry> buildCatalogue(std::index_sequence<I...>) {
    return {entryAt<I>()...};
}

}  // namespace

const std::vector<OperationEntry>& operationCatalogue() {
    static const std::vector<OperationEntry> catalogue =
            buildCatalogue(std::make_index_sequence<std::tuple_size_v<CatalogueOperations>>());
    return catalogue;
}

const OperationEntry* findOperation(std::string_view name) {
    for (const OperationEntry& entry : operationCatalogue()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string operationNames(const OperationSet& operations) {
    std::string names;
    for (const OperationEntry& entry : operationCatalogue()) {
        if (entry.tableIndex && operations.test(*entry.tableIndex)) {
            names += (names.empty() ? "" : ", ") + std::string(entry.name);
        }
    }
    return names;
}

}  // namespace quenvar::tool
