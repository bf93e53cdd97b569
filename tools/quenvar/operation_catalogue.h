// Every operation a client can call by name: the interface's operation table followed by the
// version and hash queries. Argument parsing, calling and printing are derived from each
// operation's member-function type, so nothing here repeats the table.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_ibinder.h>
#include <nlohmann/json.hpp>

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

#include <bitset>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::tool {

namespace display = ::aidl::vendor::zarvo::hardware::quenvar;

/** Operations of the interface's table, by position, that a service answers as if it lacked
 * them. */
using OperationSet = std::bitset<display::kDisplayOperationCount>;

/** What one call returned; the result fields are set only when the status is OK. */
struct CallResult {
    ndk::ScopedAStatus status;
    std::string resultText;
    nlohmann::json resultJson;
};

/** A call whose arguments have been read: error is empty exactly when run can be used. */
struct PreparedCall {
    std::string error;
    nlohmann::json arguments = nlohmann::json::array();
    std::function<CallResult(display::IDisplay&)> run;
};

struct OperationEntry {
    std::string_view name;
    transaction_code_t code;
    /** E.g. "displayWriteToOeminfoExt(int32 entry, int32 value) -> DISPLAY_RET". */
    std::string signature;
    /** The inputs' types and names in wire order, and the result's type, as the signature
     * gives them. */
    std::vector<std::string> parameterTypes;
    std::vector<std::string> parameterNames;
    std::string resultType;
    /** Its position in the interface's operation table, which --disable names; the version and
     * hash queries are answered by the service base and have none. */
    std::optional<size_t> tableIndex;
    PreparedCall (*prepare)(std::span<const std::string> words);
};

/** In table order, then getInterfaceVersion and getInterfaceHash. */
const std::vector<OperationEntry>& operationCatalogue();

/** An enumeration or a record that an operation takes or returns. */
struct TypeEntry {
    enum class Kind { kEnumeration, kRecord };
    Kind kind;
    /** As the signatures name it. */
    std::string name;
    /** Enumerations: the enumerators in declaration order, with their values. */
    std::vector<std::pair<std::string, int32_t>> enumerators;
    /** Records: the qualified descriptor, and the fields in wire order as the tool reads and
     * prints them (record_fields.h), each with its type's name and a default record's value. */
    std::string descriptor;
    struct Field {
        std::string name;
        std::string type;
        nlohmann::json defaultValue;
    };
    std::vector<Field> fields;
};

/** Every enumeration and record the operations use, in the order the table first uses them. */
const std::vector<TypeEntry>& typeCatalogue();

/** The entry of that name, or null. */
const TypeEntry* findType(std::string_view name);

/** The entry of that name, or null. */
const OperationEntry* findOperation(std::string_view name);

/** The entry of that transaction code, or null. */
const OperationEntry* findOperationByCode(transaction_code_t code);

/** The entry a command line names: by name, or by transaction code (decimal or 0x...); null. */
const OperationEntry* findOperationNamed(std::string_view word);

/** Every operation's name, in catalogue order: the candidates for a misspelt one. */
std::vector<std::string_view> operationNameList();

/** The names of the operations in the set, in table order, separated by ", ". */
std::string operationNames(const OperationSet& operations);

}  // namespace quenvar::tool
