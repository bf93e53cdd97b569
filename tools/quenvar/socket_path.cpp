#include "socket_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quenvar::tool {

namespace {

constexpr const char* kSocketName = "display.sock";

std::string socketDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/quenvar";
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return (temporary / ("quenvar-" + std::to_string(::geteuid()))).string();
}

}  // namespace

std::string checkPrivateDirectory(const std::string& directory) {
    struct stat info {};
    // lstat: a symbolic link in its place is refused like any other stranger's file.
    if (::lstat(directory.c_str(), &info) != 0) {
        return directory + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
    if (info.st_uid != ::geteuid()) return directory + " belongs to another user";
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return directory + " is open to other users (expected mode 0700)";
    }
    return "";
}

SocketPath defaultSocketPath(bool create) {
    const std::string directory = socketDirectory();
    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return {"", "cannot create " + directory + ": " + std::strerror(errno)};
    }
    struct stat info {};
    if (!create && ::lstat(directory.c_str(), &info) != 0 && errno == ENOENT) {
        // Nothing listens there yet; connecting reports that.
        return {directory + "/" + kSocketName, ""};
    }
    if (std::string reason = checkPrivateDirectory(directory); !reason.empty()) {
        return {"", "refusing the socket directory: " + reason};
    }
    return {directory + "/" + kSocketName, ""};
}

}  // namespace quenvar::tool
