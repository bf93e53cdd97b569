#include "socket_path.h"

#include <hostbinder/service_registry.h>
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
    // The platform's registry keeps its directory by the same rule; it is written there once.
    // Room for the path and the longest reason after it.
    std::string reason(directory.size() + 128, '\0');
    if (ABinderHost_checkPrivateDirectory(directory.c_str(), reason.data(), reason.size()) ==
        STATUS_OK) {
        return "";
    }
    reason.resize(std::strlen(reason.c_str()));
    return reason.empty() ? directory + " cannot be checked" : reason;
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
