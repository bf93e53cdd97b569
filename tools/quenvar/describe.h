// What the tool knows of an operation, an enumeration or a record, all of it read from the
// operation table and the types its operations use: quenvar describe, and call OP --help.
#pragma once

#include "operation_catalogue.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quenvar::tool {

/** The operation's code, inputs in wire order, result and whether --disable takes it, as text. */
std::string describeOperation(const OperationEntry& entry);
nlohmann::json describeOperationJson(const OperationEntry& entry);

/** An enumeration's enumerators and values, or a record's fields in wire order with defaults. */
std::string describeType(const TypeEntry& type);
nlohmann::json describeTypeJson(const TypeEntry& type);

/** call OP --help: how to call this one operation, with the syntax of the types it takes. */
std::string operationHelp(const OperationEntry& entry);

}  // namespace quenvar::tool
