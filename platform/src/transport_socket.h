// The Unix sockets under the transport: addresses, connecting, the peer's credentials, and the
// signal that a write to a closed peer must not raise.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace hostbinder::transport {

bool fitsSocketPath(const char* path);
sockaddr_un addressOf(const char* path);
// A connected blocking socket, or -errno.
int connectTo(const char* path);
bool peerCredentials(int fd, uid_t* uid, pid_t* pid);
// Code run on the transport's threads (a service's operations, its dump, a client's callbacks)
// may write to a pipe or socket whose reader has gone: that must fail the write with EPIPE, not
// kill the process. SIGPIPE is directed at the writing thread, so blocking it there suffices and
// leaves the rest of the process as its owner set it up. Each transport thread calls this first.
void blockBrokenPipeSignal();

}  // namespace hostbinder::transport
