// Where a call's arguments come from besides the command line: a word "@FILE" or "@-" is read
// from that file or from standard input, so that an argument may be larger than the system lets
// a command line be; --args gives the whole list as JSON, as `call --json` prints it.
#pragma once

#include "typed_values.h"

#include <string>
#include <vector>

namespace quenvar::tool {

/** Largest file or standard input read for one argument: far above any transaction the
 * transport carries, and small enough that a wrong file (a disk image) is refused at once. */
inline constexpr size_t kMaxArgumentFileSize = 64u << 20;

/** Reads "@PATH" (a file) or "@-" (input, which may be read once) into text, without one
 * trailing newline. A source not starting with '@' is the text itself. */
ParseError readArgumentSource(const std::string& source, int input, bool& inputUsed,
                              std::string& text);

/** Replaces every word "@PATH" or "@-" by what it names. */
ParseError expandArgumentFiles(std::vector<std::string>& words, int input, bool& inputUsed);

/** The words of a JSON argument list: an array of the inputs, or the object `call --json`
 * prints, whose "operation" fills an empty operation and must match a given one. Each input
 * becomes one word of JSON. */
ParseError argumentsFromJson(const std::string& text, std::string& operation,
                             std::vector<std::string>& words);

/** A call's operation and argument words from the command line: the words with their files read,
 * or, with argsSource ("--args"), the JSON list it holds or names. */
ParseError gatherCallArguments(const std::string& argsSource, int input, std::string& operation,
                               std::vector<std::string>& words);

/** The command-line parser splits a word in brackets at its commas, as its own list syntax; a
 * leading space keeps such a word after `call`, a JSON array, whole (JSON ignores the space).
 * The value of --socket, a path, is left as it is. */
void keepJsonArraysWhole(std::vector<std::string>& args);

}  // namespace quenvar::tool
