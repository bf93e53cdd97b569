// The host's service registry: a private directory of this user holding, for each instance name,
// a service socket and an entry file.
//
//   <directory>/s-<hash>.sock    the service's socket (ABinderHost_serve / ABinderHost_connect)
//   <directory>/s-<hash>.entry   "<instance>\n<pid> <serial>\n<descriptor>\n", locked while the
//                                service lives
//   <directory>/manifest         declared instances, written by the user (declared_manifest.h)
//
// <hash> is 16 hex digits of a 64-bit FNV-1a hash of the instance name, so file names have one
// short length whatever the name, and the name itself is recorded in the entry. Sockets are
// reached as /proc/self/fd/<directory descriptor>/<file>, which always fits a socket address
// whatever the directory's own length, and always means the directory that was checked.
//
// Liveness is a lock, not a probe: a service holds an open-file-description write lock on byte 0
// of its entry for as long as its process lives, and the kernel drops it when the process ends,
// however it ends. So a name is held exactly while its service runs, two registrants of one name
// cannot both win, and whatever a dead service left behind is taken over by the next one. The
// entry is written once the socket listens: that write is what waiters are woken by.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostbinder::registry {

// Points the registry elsewhere (tests, parallel runs): used as the directory itself.
inline constexpr const char* kDirectoryVariable = "ABINDERHOST_SERVICE_DIR";
// A device's service manager takes names of up to 127 characters; so does this one.
inline constexpr size_t kMaxInstanceLength = 127;

// Letters, digits and "._-" in slash-separated parts, none of them empty, "." or "..": a name
// that cannot leave the directory or hide in it, nor carry a control byte.
bool validInstance(const char* instance);

enum class DirectoryFault { kNone, kUnusable, kNotPrivate, kMissing };

struct Directory {
    int fd = -1;  // an O_PATH descriptor, kept open for the rest of the process
    std::string path;
    DirectoryFault fault = DirectoryFault::kNone;
    std::string reason;  // what is wrong with it, when fault is not kNone
};

// The registry in use now: $ABINDERHOST_SERVICE_DIR, else $XDG_RUNTIME_DIR/binder-services, else
// <temporary directory>/binder-services-<uid>. A missing last component is created with mode
// 0700. It must be a directory (not a link) of this user that nobody else may enter.
Directory openDirectory();

// The same checks of any directory meant to be private, without creating it or keeping it open:
// kMissing when nothing is there.
Directory checkPrivate(const std::string& path);

std::string socketPath(const Directory& directory, const std::string& instance);
// The entry's file name inside the directory.
std::string entryName(const std::string& instance);
std::string socketName(const std::string& instance);

// The entry of a service this process runs, held from claim to the end of the process.
struct Claim {
    int fd = -1;
};

// Takes the name for this process: false when a live service already holds it (or the entry
// cannot be made, with *unusable set).
bool claim(const Directory& directory, const std::string& instance, Claim* claim,
           bool* unusable);
// Records the running service in its entry, waking whoever waits for the name. descriptor is
// its binder's interface ("" when unknown), kept for listings.
void publish(const Claim& claim, const std::string& instance, uint64_t serial,
             const std::string& descriptor);

// Whether a live service holds the name, and the "<pid> <serial>" it published.
bool live(const Directory& directory, const std::string& instance, std::string* record);

// What an entry file records, and whether its service still holds it.
struct Entry {
    std::string instance;
    std::string descriptor;
    pid_t pid = 0;
    bool alive = false;
};

// Every published entry of the directory, in order of instance name.
std::vector<Entry> entries(const Directory& directory);

// Takes the right to start a lazy instance (byte 1 of its entry), so that of several waiters
// only one starts it; held until the returned descriptor is closed, -1 when another has it.
int takeStartRight(const Directory& directory, const std::string& instance);

}  // namespace hostbinder::registry
