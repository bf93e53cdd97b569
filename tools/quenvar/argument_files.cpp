/*
 * Turns the command line's argument words, or a JSON list given in their place, into the operation
 * and words of a call. gatherCallArguments chooses between these two exclusive routes, and both
 * read '@' sources through readArgumentSource. The inputUsed flag is passed along by reference so
 * that standard input is read at most once per call. Failures come back as a message, and an empty
 * ParseError means success. keepJsonArraysWhole stands apart: it edits the raw arguments and has
 * to run before the parser splits them.
 */
#include "argument_files.h"

#include "json_arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenvar::tool {

namespace {

// Reads all of fd up to the limit; the message names the source.
ParseError readAll(int fd, const std::string& name, std::string& text) {
    text.clear();
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            return "cannot read " + name + ": " + std::strerror(errno);
        }
        // Checked before appending, so text never grows past the limit; a source of exactly that
        // size is accepted.
        if (text.size() + static_cast<size_t>(n) > kMaxArgumentFileSize) {
            return name + " is larger than " + std::to_string(kMaxArgumentFileSize >> 20) +
                   " MiB";
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

ParseError readArgumentSource(const std::string& source, int input, bool& inputUsed,
                              std::string& text) {
    if (source.empty() || source[0] != '@') {
        text = source;
        return std::nullopt;
    }
    ParseError error;
    if (source == "@-") {
        if (inputUsed) return std::string("standard input can be read by one argument only");
        // Set before reading, so a failed read uses up standard input too.
        inputUsed = true;
        error = readAll(input, "standard input", text);
    } else {
        const std::string path = source.substr(1);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
        // The error is kept rather than returned here, so that the descriptor is closed on failure
        // as well.
        error = readAll(fd, path, text);
        ::close(fd);
    }
    // Only one newline goes: "a\n\n" becomes "a\n".
    if (!error && !text.empty() && text.back() == '\n') text.pop_back();
    return error;
}

ParseError expandArgumentFiles(std::vector<std::string>& words, int input, bool& inputUsed) {
    for (std::string& word : words) {
        if (word.empty() || word[0] != '@') continue;
        std::string text;
        // What was read is not expanded again, even if it starts with '@'. On an error the words
        // before this one are already replaced.
        if (ParseError error = readArgumentSource(word, input, inputUsed, text)) return error;
        word = std::move(text);
    }
    return std::nullopt;
}

ParseError argumentsFromJson(const std::string& text, std::string& operation,
                             std::vector<std::string>& words) {
    nlohmann::json list;
    if (ParseError error = parseJsonText(text, list)) return "--args: " + *error;
    if (list.is_object()) {
        if (list.contains("operation")) {
            if (!list["operation"].is_string()) return std::string("--args: operation is no string");
            const std::string named = list["operation"].get<std::string>();
            if (operation.empty()) {
                operation = named;
            } else if (operation != named) {
                return "--args names " + named + ", the command line " + operation;
            }
        }
        if (!list.contains("arguments")) return std::string("--args: the object has no arguments");
        // The arguments are copied out before the assignment replaces the object that holds them.
        list = nlohmann::json(list["arguments"]);
    }
    if (!list.is_array()) {
        return "--args: expected an array of arguments or an object with one, got " +
               jsonForMessage(list);
    }
    // The old words are kept until the list has proved to be an array; operation may have been
    // filled before that check fails.
    words.clear();
    // dump with -1 writes compact text, so [7, {"a": 1}] becomes the two words 7 and {"a":1}.
    for (const nlohmann::json& value : list) {
        // A JSON word stands for the whole value even where the word syntax takes several
        // words (a record, the remaining words of an array).
        words.push_back(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }
    return std::nullopt;
}

ParseError gatherCallArguments(const std::string& argsSource, int input, std::string& operation,
                               std::vector<std::string>& words) {
    bool inputUsed = false;
    if (argsSource.empty()) {
        if (operation.empty()) return std::string("an operation is required (quenvar list shows them)");
        return expandArgumentFiles(words, input, inputUsed);
    }
    if (!words.empty()) return std::string("--args and arguments after the operation exclude each other");
    std::string text;
    if (ParseError error = readArgumentSource(argsSource, input, inputUsed, text)) return error;
    if (ParseError error = argumentsFromJson(text, operation, words)) return error;
    // Can be checked only now, since the JSON object may have supplied the name.
    if (operation.empty()) return std::string("--args names no operation and none is given");
    return std::nullopt;
}

void keepJsonArraysWhole(std::vector<std::string>& args) {
    // Only call's arguments (and the words completion is asked about) are JSON; other lists, as
    // --disable's, keep the parser's own syntax.
    size_t first = 1;
    while (first < args.size() && args[first] != "call" && args[first] != "complete") ++first;
    // If neither command is found, first has reached the end and nothing changes. Starting one
    // past it also keeps args[i - 1] in range.
    for (size_t i = first + 1; i < args.size(); ++i) {
        std::string& word = args[i];
        // "[1,2]" becomes " [1,2]", and "[]" is just long enough to count.
        if (word.size() >= 2 && word.front() == '[' && word.back() == ']' &&
            args[i - 1] != "--socket") {
            word.insert(word.begin(), ' ');
        }
    }
}

}  // namespace quenvar::tool
