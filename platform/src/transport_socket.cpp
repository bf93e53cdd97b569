/*
 * Prepares Unix stream sockets for the transport: a path checked by fitsSocketPath() becomes an
 * address, which connectTo() dials.
 */
#include "transport_socket.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostbinder::transport {

bool fitsSocketPath(const char* path) {
    // Strictly less keeps one byte for the terminator: with Linux's 108-byte sun_path, 107
    // characters fit and 108 do not.
    size_t length = std::strlen(path);
    return length > 0 && length < sizeof(sockaddr_un::sun_path);
}

sockaddr_un addressOf(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies unbounded, so the path must already have passed fitsSocketPath(); the zeroed struct
    // supplies the terminator.
    std::memcpy(address.sun_path, path, std::strlen(path));
    return address;
}

int connectTo(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un address = addressOf(path);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, since close() may overwrite errno.
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

bool peerCredentials(int fd, uid_t* uid, pid_t* pid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // On failure, *uid and *pid stay untouched.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    *uid = credentials.uid;
    *pid = credentials.pid;
    return true;
}

void blockBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // SIG_BLOCK adds to the thread's mask, keeping signals already blocked.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace hostbinder::transport
