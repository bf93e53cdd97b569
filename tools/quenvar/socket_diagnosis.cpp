/*
 * Finds the cause behind a socket that cannot be served or connected to, and puts it into a
 * sentence for the user. The checks made beforehand and the explanations made after a failure draw
 * on the same sources: the path's length, lstat on it, its parent directory, a raw connect through
 * probeConnect and the peer's state in /proc. A client calls checkBeforeConnect first and passes
 * the pid it gets to explainConnectFailure if the transport then fails. Each answer is a snapshot,
 * since the path and the process can change between the look and the use.
 */
#include "socket_diagnosis.h"

#include "transaction_relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quenvar::tool {

namespace {

// A client session holds two sockets: its call connection and the back connection the service
// calls it on.
constexpr int kSessionDescriptors = 2;

// The strict comparison leaves a byte for the terminating NUL: on Linux sun_path has 108 bytes, so
// 107 is the longest path. An embedded NUL would make the C calls see a shorter path than the
// messages name.
bool fitsSocketAddress(const std::string& path) {
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path) &&
           path.find('\0') == std::string::npos;
}

std::string tooLong(const std::string& path) {
    return path + " is too long for a socket address (" + std::to_string(path.size()) +
           " bytes; at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
}

// "/run/q/s.sock" gives "/run/q", "/s.sock" gives "/" and a bare "s.sock" gives ".", the current
// directory.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mask drops the file type, so a socket's st_mode of 0140755 prints as "0755".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string linkTarget(const std::string& path) {
    char target[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // target beyond 4096 bytes is cut.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

/** What stands at path when it is not a socket, as "a regular file"; "" for a socket. */
std::string kindOf(const std::string& path, const struct stat& info) {
    // The info must come from lstat: stat would follow a link, and the S_IFLNK case could not be
    // reached.
    switch (info.st_mode & S_IFMT) {
        case S_IFSOCK: return "";
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: {
            struct stat target {};
            if (::stat(path.c_str(), &target) != 0) {
                return "a dangling symbolic link (to " + linkTarget(path) + ")";
            }
            return "a symbolic link (to " + linkTarget(path) + ")";
        }
        default: return "not a socket";
    }
}

/** Why a path that does not exist cannot be created, from its directory; "" when it could. */
std::string missingDirectory(const std::string& path) {
    const std::string directory = parentOf(path);
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        return errno == ENOENT ? "the directory " + directory + " does not exist"
                               : directory + ": " + std::strerror(errno);
    }
    // For "/etc/hosts/s.sock" the parent exists but is a file, which is one way ENOTDIR arises.
    if (!S_ISDIR(info.st_mode)) return directory + " is not a directory";
    return "";
}

std::string outOfDescriptors(int error) {
    if (error == ENFILE) return "the system is out of file descriptors";
    rlimit limit{};
    std::string text = "this process is out of file descriptors";
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        text += " (limit " + std::to_string(limit.rlim_cur) + ")";
    }
    return text;
}

/** EMFILE or ENFILE when fewer descriptors than a session needs are free, else 0. */
int descriptorShortage() {
    // The sockets are held open together, because opening and closing them one by one would
    // succeed with a single free descriptor.
    int fds[kSessionDescriptors];
    int opened = 0;
    int error = 0;
    for (; opened < kSessionDescriptors; ++opened) {
        fds[opened] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fds[opened] < 0) {
            // Saved at once, before the closes below can change errno.
            error = errno;
            break;
        }
    }
    for (int i = 0; i < opened; ++i) ::close(fds[i]);
    return error == EMFILE || error == ENFILE ? error : 0;
}

std::string servicePid(const std::string& path, pid_t pid) {
    return "the service at " + path + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

// A listener sees the probe as a client that connects and leaves without sending a byte. With
// error 0 the pid can still be 0, when SO_PEERCRED could not be read.
ConnectProbe probeConnect(const std::string& path) {
    ConnectProbe probe;
    if (!fitsSocketAddress(path)) {
        probe.error = ENAMETOOLONG;
        return probe;
    }
    // Non-blocking: a listener whose queue is full answers EAGAIN at once instead of holding the
    // tool; a Unix socket otherwise connects or fails at once.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        probe.error = errno;
        return probe;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied: the zeroed address supplies it, and fitsSocketAddress has made sure
    // that there is room.
    std::memcpy(address.sun_path, path.data(), path.size());
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        probe.error = errno;
    } else {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            probe.pid = credentials.pid;
            probe.uid = credentials.uid;
        }
    }
    ::close(fd);
    return probe;
}

char processState(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "PID (COMMAND) STATE ...": the command may itself hold parentheses and spaces.
    const size_t close = text.rfind(')');
    // A process that is gone gives an empty text and ends here. For "42 (a) b) S 1" the last
    // parenthesis is at 8 and the state at 10.
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

// Only a socket owned by another user is judged here; a missing path, another kind of file or an
// overlong path passes with "" and is left for explainServeFailure to name.
std::string checkServePath(const std::string& path) {
    struct stat info {};
    if (!fitsSocketAddress(path) || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        info.st_uid == ::geteuid()) {
        return "";
    }
    const ConnectProbe probe = probeConnect(path);
    if (probe.error == 0) {
        return "another service already listens at " + path + " (pid " +
               std::to_string(probe.pid) + ", uid " + std::to_string(probe.uid) + ")";
    }
    return path + " is a socket of another user (uid " + std::to_string(info.st_uid) +
           ") with no service behind it; that user may remove it, or choose another path";
}

// Looks from the most specific cause to the least: length, parent directory, kind of file, live
// listener, unreachable socket. The transport's status decides only when none of these applies.
std::string explainServeFailure(const std::string& path, binder_status_t status) {
    if (!fitsSocketAddress(path)) return tooLong(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (std::string reason = missingDirectory(path); !reason.empty()) {
                return "cannot serve at " + path + ": " + reason;
            }
        }
    } else if (std::string kind = kindOf(path, info); !kind.empty()) {
        return "cannot serve at " + path + ": it is " + kind +
               ", not a socket; remove it or choose another path";
    } else {
        const ConnectProbe probe = probeConnect(path);
        if (probe.error == 0) {
            return "another service already listens at " + path + " (pid " +
                   std::to_string(probe.pid) + ")";
        }
        if (probe.error == EACCES) {
            return "cannot serve at " + path + ": a socket of uid " +
                   std::to_string(info.st_uid) + " with mode " + octal(info.st_mode) +
                   " is there, which this user may not reach to tell whether it is live";
        }
    }
    if (status == STATUS_PERMISSION_DENIED) {
        return "cannot serve at " + path + ": permission denied in " + parentOf(path);
    }
    return "cannot serve at " + path + ": " + statusName(status);
}

ConnectCheck checkBeforeConnect(const std::string& path) {
    if (!fitsSocketAddress(path)) return {tooLong(path), 0};
    const ConnectProbe probe = probeConnect(path);
    const std::string nobody = "no display service listens at " + path;
    struct stat info {};
    switch (probe.error) {
        case 0: {
            // The kernel completes a connect to a stopped process's listening socket, so success
            // alone does not show that it will answer; 't' is a stop by a tracer.
            const char state = processState(probe.pid);
            if (state == 'T' || state == 't') {
                return {servicePid(path, probe.pid) + " is stopped (continue it with SIGCONT)",
                        probe.pid};
            }
            return {"", probe.pid};
        }
        case ENOENT:
        case ENOTDIR:
            // connect follows links but lstat does not, so a path found here despite the error is
            // typically a dangling link.
            if (::lstat(path.c_str(), &info) == 0) {
                return {nobody + ": it is " + kindOf(path, info), 0};
            }
            if (std::string reason = missingDirectory(path); !reason.empty()) {
                return {nobody + " (" + reason + ")", 0};
            }
            return {nobody, 0};
        case ECONNREFUSED:
            // Linux refuses a connect to a file that is not a socket with the same errno as one to
            // a stale socket, so lstat has to tell them apart.
            if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
                return {nobody + ": it is " + kindOf(path, info) + ", not a socket", 0};
            }
            return {nobody + " (a stale socket: the service that made it has gone)", 0};
        case EACCES:
            if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                return {"permission denied: " + path + " belongs to uid " +
                                std::to_string(info.st_uid) + " with mode " + octal(info.st_mode),
                        0};
            }
            return {"permission denied reaching " + path, 0};
        case EAGAIN:
            return {"the service at " + path + " accepts no more connections (its queue is full)",
                    0};
        case EMFILE:
        case ENFILE:
            return {"cannot connect to " + path + ": " + outOfDescriptors(probe.error), 0};
        default:
            return {"cannot connect to " + path + ": " + std::strerror(probe.error), 0};
    }
}

std::string explainConnectFailure(const std::string& path, binder_status_t status, pid_t pid,
                                  std::chrono::steady_clock::duration waited) {
    // The shortage is looked for first, since it lies on this side and the service's state would
    // not explain it. It is measured after the failure, so descriptors freed since then hide it.
    if (const int shortage = descriptorShortage(); shortage != 0) {
        return "cannot connect to " + path + ": " + outOfDescriptors(shortage);
    }
    if (pid != 0) {
        const char state = processState(pid);
        // A missing /proc entry, a zombie and a dead process are alike here: the listener has
        // ended.
        if (state == 0 || state == 'Z' || state == 'X') {
            return servicePid(path, pid) + " ended while the tool connected";
        }
        if (state == 'T' || state == 't') {
            return servicePid(path, pid) + " is stopped (continue it with SIGCONT)";
        }
        // Only the handshake's own limit makes a connect take seconds; a refusal is immediate.
        const double seconds = std::chrono::duration<double>(waited).count();
        // A wait of 4.6 s is reported as "did not answer within 5 s", while 0.02 s falls through
        // to the refusal with its status.
        if (seconds >= 1.0) {
            return servicePid(path, pid) + " did not answer within " +
                   std::to_string(std::lround(seconds)) + " s";
        }
        return servicePid(path, pid) + " refused the connection: " + statusName(status);
    }
    return "cannot connect to " + path + ": " + statusName(status);
}

}  // namespace quenvar::tool
