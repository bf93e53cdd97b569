// The tool's manual page, generated from the same command-line definition that --help prints,
// so the two cannot disagree. The build runs the hidden `quenvar man-page` to write it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace quenvar::tool {

/** The page in roff (man(7)): the program, then each visible subcommand with its options,
 * positionals and footer, then the program's footer (exit codes). */
std::string manPage(const CLI::App& app, const std::string& version);

}  // namespace quenvar::tool
