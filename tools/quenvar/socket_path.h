// Where the service listens when no --socket is given.
#pragma once

#include <string>

namespace quenvar::tool {

/** A socket path, or the reason there is none. */
struct SocketPath {
    std::string path;
    std::string error;
};

/**
 * $XDG_RUNTIME_DIR/quenvar/display.sock, or with no usable XDG_RUNTIME_DIR
 * <temporary directory>/quenvar-<uid>/display.sock. The directory must be a real directory of
 * this user that nobody else can enter; otherwise another local user could plant a socket of
 * theirs or read ours. create makes a missing directory with mode 0700 (the server's side); a
 * client only checks one that exists.
 */
SocketPath defaultSocketPath(bool create);

/** Checks an existing socket directory as defaultSocketPath does; returns the reason or "". */
std::string checkPrivateDirectory(const std::string& directory);

}  // namespace quenvar::tool
