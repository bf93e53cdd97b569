/*
 * Turns the manifest text into a list of declared instances, in file order and with duplicates
 * kept. The file is opened relative to the directory's descriptor, checked and read in full before
 * any line is parsed. A failure in those steps gives an empty list and no error.
 */
#include "declared_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace hostbinder::registry {
namespace {

// A manifest larger than this is not one a person wrote: refused rather than read whole.
constexpr off_t kMaxManifestSize = 1 << 20;

// Dropping '\r' too lets files with CRLF line ends parse.
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Checks the open descriptor, not the path, so the file checked is the one read even if the name
// is replaced meanwhile.
bool readWhole(int fd, std::string* text) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || info.st_size > kMaxManifestSize) {
        return false;
    }
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text->append(buffer, static_cast<size_t>(got));
        // The file may have grown since fstat.
        if (text->size() > static_cast<size_t>(kMaxManifestSize)) return false;
    }
    return got == 0;
}

}  // namespace

std::vector<Declared> readManifest(const Directory& directory) {
    std::vector<Declared> declared;
    if (directory.fd < 0) return declared;
    const int fd = ::openat(directory.fd, kManifestName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return declared;
    std::string text;
    const bool read = readWhole(fd, &text);
    ::close(fd);
    if (!read) return declared;

    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // Without the npos case, npos + 1 would wrap to 0 and the last line would repeat forever.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t space = line.find_first_of(" \t");
        const std::string instance(line.substr(0, space));
        if (!validInstance(instance.c_str())) continue;
        // "a/b  run x" gives instance "a/b" and command "run x".
        const std::string_view command =
                space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
        declared.push_back(Declared{instance, std::string(command)});
    }
    return declared;
}

}  // namespace hostbinder::registry
