// Naming what is wrong at a socket path. The transport reports a failed serve or connect only as
// a status; the tool looks at the path itself (its kind and owner, a raw connect and its errno,
// the listening process behind it) to say which of the many causes behind one status it is.
#pragma once

#include <sys/types.h>

#include <android/binder_status.h>

#include <chrono>
#include <string>

namespace quenvar::tool {

/** What a raw, non-blocking connect to a path found. */
struct ConnectProbe {
    /** 0 when it connected; otherwise connect's (or socket's) errno. */
    int error = 0;
    /** The process that listens there (SO_PEERCRED), when it connected: known even before that
     * process accepts, and so also for one that is stopped. */
    pid_t pid = 0;
    uid_t uid = 0;
};

ConnectProbe probeConnect(const std::string& path);

/** The state letter of /proc/PID/stat ('R', 'S', 'T' for stopped, ...); 0 when there is no such
 * process. */
char processState(pid_t pid);

/** Before serving at path: why this tool must not, or "". A stale socket of this user is left to
 * the transport, which replaces it; another user's socket is theirs to remove, even for root. */
std::string checkServePath(const std::string& path);

/** After ABinderHost_serve failed at path with status: what is wrong there. */
std::string explainServeFailure(const std::string& path, binder_status_t status);

/** What a client learnt before handing path to the transport. */
struct ConnectCheck {
    /** Why no connection can succeed (nothing listens, a stopped service, ...), or "". */
    std::string error;
    /** The listening process, when the probe reached one. */
    pid_t pid = 0;
};

ConnectCheck checkBeforeConnect(const std::string& path);

/** After ABinderHost_connect failed with status, having waited that long, against the listener
 * checkBeforeConnect found: what is wrong. */
std::string explainConnectFailure(const std::string& path, binder_status_t status, pid_t pid,
                                  std::chrono::steady_clock::duration waited);

}  // namespace quenvar::tool
