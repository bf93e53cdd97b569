// Completion of a call's arguments, from the operation's member function: which input the word
// under the cursor is, found by reading the words before it as the call would, and what that
// input's type offers there (enumerators, the fields a record has not been given yet, the
// fields left in an array element after its last comma).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::tool {

/** Candidates for the word current after the operation's argument words before; each is a
 * whole word, and one that ends in '=' or ',' waits for more. Nothing for an unknown operation
 * or a word past its inputs. */
std::vector<std::string> completeCallArgument(std::string_view operation,
                                              std::span<const std::string> before,
                                              std::string_view current);

/** Candidates for a word of `transact`'s item list: item types where one starts, nothing where a
 * value is expected. */
std::vector<std::string> completeTransactItem(std::span<const std::string> before,
                                              std::string_view current);

}  // namespace quenvar::tool
