// The completion behind the bash, zsh and fish scripts: they hand the hidden
// `quenvar complete -- WORD...` the words after the program name, the one under the cursor last,
// and offer what it prints, one candidate a line. A candidate ending in '=' or ',' waits for
// more; the single line ":files" asks the shell for file names instead. Subcommands and options
// come from the command-line definition, operations and argument words from the operation table.
#pragma once

#include <CLI/CLI.hpp>

#include <span>
#include <string>
#include <vector>

namespace quenvar::tool {

std::vector<std::string> completeCommandLine(const CLI::App& app,
                                             std::span<const std::string> words);

}  // namespace quenvar::tool
