// The service manager's C API on the host registry (service_registry.h): registrations of this
// process, lookups, waits woken by inotify, registration notifications and lazy starts.
#include <android/binder_manager.h>
#include <hostbinder/transport.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "declared_manifest.h"
#include "guard.h"
#include "service_registry.h"

extern char** environ;

namespace hostbinder::registry {
namespace {

using Clock = std::chrono::steady_clock;

// A device waits this long in getService.
constexpr auto kGetServiceWait = std::chrono::seconds(5);
// Waits are woken by the registry's events; this recheck only covers a wake-up that could not
// be acted on (a connection refused for want of descriptors, a directory made private again).
constexpr int kRecheckMilliseconds = 1000;

// ---------------------------------------------------------------------------------------------
// The services this process registered, for the rest of its life (a device cannot take a
// registration back either). Keyed by directory and name: a process may use several registries.

struct Registration {
    AIBinder* binder = nullptr;  // a strong reference
    ABinderHost_Server* server = nullptr;
    Claim claim;
};

std::mutex registeringMutex;  // one registration at a time: each may shut down a server
std::mutex tableMutex;        // the table; held only briefly, never across a server's shutdown
std::map<std::pair<std::string, std::string>, Registration>& table() {
    // Never destroyed: its servers run until the process ends.
    static auto* const registrations = new std::map<std::pair<std::string, std::string>, Registration>();
    return *registrations;
}
std::atomic<uint64_t> serials{0};

AIBinder* localBinder(const Directory& directory, const std::string& instance) {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto found = table().find({directory.path, instance});
    if (found == table().end()) return nullptr;
    AIBinder_incStrong(found->second.binder);
    return found->second.binder;
}

enum class Outcome { kAdded, kBadArgument, kNotPrivate, kHeld, kFailed };

Outcome add(AIBinder* binder, const char* instance) {
    if (binder == nullptr || !validInstance(instance)) return Outcome::kBadArgument;
    const std::string name(instance);
    Directory directory = openDirectory();
    if (directory.fault == DirectoryFault::kNotPrivate) return Outcome::kNotPrivate;
    if (directory.fault != DirectoryFault::kNone) return Outcome::kFailed;

    std::lock_guard<std::mutex> registering(registeringMutex);
    Registration registration;
    {
        // Registering a name again in the same process replaces the binder, as on a device.
        std::lock_guard<std::mutex> lock(tableMutex);
        auto found = table().find({directory.path, name});
        if (found != table().end()) {
            registration = found->second;
            table().erase(found);
        }
    }
    if (registration.server != nullptr) {
        ABinderHost_Server_shutdown(registration.server);
        AIBinder_decStrong(registration.binder);
        registration.server = nullptr;
        registration.binder = nullptr;
    } else {
        bool unusable = false;
        if (!claim(directory, name, &registration.claim, &unusable)) {
            return unusable ? Outcome::kFailed : Outcome::kHeld;
        }
    }
    // The name is ours: whatever is at the socket's place is left over from a service that is
    // gone, or is not a service at all.
    ::unlinkat(directory.fd, socketName(name).c_str(), 0);
    const std::string path = socketPath(directory, name);
    if (ABinderHost_serve(path.c_str(), binder, nullptr, &registration.server) != STATUS_OK) {
        ::close(registration.claim.fd);  // the name is free again
        return Outcome::kFailed;
    }
    AIBinder_incStrong(binder);
    registration.binder = binder;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        table()[{directory.path, name}] = registration;
    }
    const AIBinder_Class* clazz = AIBinder_getClass(binder);
    const char* descriptor = clazz == nullptr ? nullptr : AIBinder_Class_getDescriptor(clazz);
    publish(registration.claim, name, serials.fetch_add(1) + 1,
            descriptor == nullptr ? "" : descriptor);
    return Outcome::kAdded;
}

AIBinder* check(const char* instance) {
    if (!validInstance(instance)) return nullptr;
    const std::string name(instance);
    const Directory directory = openDirectory();
    if (directory.fault != DirectoryFault::kNone) return nullptr;
    if (AIBinder* local = localBinder(directory, name)) return local;
    // Not a connection attempt at a dead service's socket, nor at something that only looks
    // like one: only a name held by a live service is worth connecting to.
    if (!live(directory, name, nullptr)) return nullptr;
    AIBinder* binder = nullptr;
    const std::string path = socketPath(directory, name);
    if (ABinderHost_connect(path.c_str(), &binder) != STATUS_OK) return nullptr;
    return binder;
}

// ---------------------------------------------------------------------------------------------
// Waiting for a name: inotify on the registry directory, woken when the name's socket appears
// or its entry is written (which a service does once it listens).

class Watch {
public:
    Watch(const Directory& directory, const std::string& instance)
        : mEntry(entryName(instance)), mSocket(socketName(instance)) {
        mFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (mFd < 0) return;
        const std::string path = "/proc/self/fd/" + std::to_string(directory.fd);
        if (::inotify_add_watch(mFd, path.c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~Watch() {
        if (mFd >= 0) ::close(mFd);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Returns when the name's files change, after timeout, or (false) when stop is readable.
    bool wait(int timeoutMilliseconds, int stop) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - Clock::now());
            if (left.count() <= 0) return true;
            pollfd fds[2] = {{mFd, POLLIN, 0}, {stop, POLLIN, 0}};
            const int ready = ::poll(fds, stop >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return true;
            if (stop >= 0 && (fds[1].revents & POLLIN) != 0) return false;
            if (mFd >= 0 && (fds[0].revents & POLLIN) != 0 && relevantEvent()) return true;
            if (mFd < 0) return true;  // no inotify: the caller rechecks at its own pace
        }
    }

private:
    bool relevantEvent() {
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        ssize_t length = 0;
        while ((length = ::read(mFd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const char* file = event->len > 0 ? event->name : "";
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0 ||
                    mEntry == file || mSocket == file) {
                    relevant = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return relevant;
    }

    std::string mEntry;
    std::string mSocket;
    int mFd = -1;
};

// Starts a declared lazy instance's command, detached: the shell backgrounds it and exits, so no
// child of ours is left to reap.
void start(const std::string& command) {
    const char* argv[] = {"sh", "-c", "(eval \"$1\") </dev/null &", "sh", command.c_str(),
                          nullptr};
    pid_t shell = 0;
    if (::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv),
                      environ) == 0) {
        int status = 0;
        while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::string> lazyCommand(const Directory& directory, const std::string& instance) {
    for (const Declared& declared : readManifest(directory)) {
        if (declared.instance == instance && !declared.command.empty()) return declared.command;
    }
    return std::nullopt;
}

// Waits until the service registers, up to deadline if there is one.
AIBinder* waitFor(const char* instance, std::optional<Clock::time_point> deadline) {
    if (!validInstance(instance)) return nullptr;
    const std::string name(instance);
    int startRight = -1;
    bool warned = false;
    AIBinder* found = nullptr;
    while (found == nullptr) {
        if (deadline && Clock::now() >= *deadline) break;
        const Directory directory = openDirectory();
        int wait = kRecheckMilliseconds;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - Clock::now());
            wait = static_cast<int>(std::min<int64_t>(wait, std::max<int64_t>(left.count(), 0)));
        }
        if (directory.fault != DirectoryFault::kNone) {
            if (!warned) {
                std::fprintf(stderr, "binder: waiting for %s: %s\n", instance,
                             directory.reason.c_str());
                warned = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            continue;
        }
        // Watching first, then looking: a registration in between is not missed.
        Watch watch(directory, name);
        found = check(instance);
        if (found != nullptr) break;
        if (startRight < 0 && !deadline) {
            if (std::optional<std::string> command = lazyCommand(directory, name)) {
                startRight = takeStartRight(directory, name);
                if (startRight >= 0) start(*command);
            }
        }
        watch.wait(wait, -1);
        found = check(instance);
    }
    if (startRight >= 0) ::close(startRight);
    return found;
}

binder_exception_t exceptionOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::kAdded: return EX_NONE;
        case Outcome::kBadArgument: return EX_ILLEGAL_ARGUMENT;
        case Outcome::kNotPrivate: return EX_SECURITY;
        case Outcome::kHeld:
        case Outcome::kFailed: return EX_ILLEGAL_STATE;
    }
    return EX_ILLEGAL_STATE;
}

binder_status_t statusOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::kAdded: return STATUS_OK;
        case Outcome::kBadArgument: return STATUS_BAD_VALUE;
        case Outcome::kNotPrivate: return STATUS_PERMISSION_DENIED;
        case Outcome::kHeld: return STATUS_ALREADY_EXISTS;
        case Outcome::kFailed: return STATUS_INVALID_OPERATION;
    }
    return STATUS_INVALID_OPERATION;
}

}  // namespace
}  // namespace hostbinder::registry

// ---------------------------------------------------------------------------------------------
// Notifications: one thread per registration, woken like a wait.

struct AServiceManager_NotificationRegistration {
    struct State {
        std::string instance;
        AServiceManager_onRegister onRegister = nullptr;
        void* cookie = nullptr;
        int stop = -1;  // an eventfd, written once to end the thread
        std::atomic<bool> stopping{false};
        ~State() {
            if (stop >= 0) ::close(stop);
        }
    };
    std::shared_ptr<State> state;
    std::thread thread;

    static void run(const std::shared_ptr<State>& state) {
        using namespace hostbinder::registry;
        std::string seen;  // the record of the registration last told about
        while (!state->stopping.load()) {
            const Directory directory = openDirectory();
            std::optional<Watch> watch;
            if (directory.fault == DirectoryFault::kNone) {
                watch.emplace(directory, state->instance);
                std::string record;
                if (live(directory, state->instance, &record) && record != seen) {
                    if (AIBinder* binder = AServiceManager_checkService(state->instance.c_str())) {
                        seen = record;
                        if (!state->stopping.load()) {
                            state->onRegister(state->instance.c_str(), binder, state->cookie);
                        }
                        AIBinder_decStrong(binder);
                    }
                }
            }
            if (watch) {
                if (!watch->wait(kRecheckMilliseconds, state->stop)) break;
            } else {
                pollfd stop{state->stop, POLLIN, 0};
                if (::poll(&stop, 1, kRecheckMilliseconds) > 0) break;
            }
        }
    }
};

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    using namespace hostbinder::registry;
    try {
        return exceptionOf(add(binder, instance));
    } catch (...) {
        return EX_ILLEGAL_STATE;
    }
}

binder_status_t AServiceManager_registerLazyService(AIBinder* binder, const char* instance) {
    using namespace hostbinder::registry;
    return hostbinder::guardStatus([&] { return statusOf(add(binder, instance)); });
}

AIBinder* AServiceManager_checkService(const char* instance) {
    return hostbinder::guardPointer([&] { return hostbinder::registry::check(instance); });
}

AIBinder* AServiceManager_getService(const char* instance) {
    using namespace hostbinder::registry;
    return hostbinder::guardPointer(
            [&] { return waitFor(instance, Clock::now() + kGetServiceWait); });
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    using namespace hostbinder::registry;
    return hostbinder::guardPointer([&] { return waitFor(instance, std::nullopt); });
}

AServiceManager_NotificationRegistration* AServiceManager_registerForServiceNotifications(
        const char* instance, AServiceManager_onRegister onRegister, void* cookie) {
    using Registration = AServiceManager_NotificationRegistration;
    if (onRegister == nullptr || !hostbinder::registry::validInstance(instance)) return nullptr;
    return hostbinder::guardPointer([&]() -> Registration* {
        auto state = std::make_shared<Registration::State>();
        state->instance = instance;
        state->onRegister = onRegister;
        state->cookie = cookie;
        state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state->stop < 0) return nullptr;
        auto registration = std::make_unique<Registration>();
        registration->state = state;
        registration->thread = std::thread([state] { Registration::run(state); });
        return registration.release();
    });
}

void AServiceManager_NotificationRegistration_delete(
        AServiceManager_NotificationRegistration* notification) {
    if (notification == nullptr) return;
    notification->state->stopping.store(true);
    uint64_t one = 1;
    ssize_t written = ::write(notification->state->stop, &one, sizeof one);
    (void)written;
    // From its own callback the thread cannot be joined; it ends when the callback returns.
    if (notification->thread.get_id() == std::this_thread::get_id()) {
        notification->thread.detach();
    } else {
        notification->thread.join();
    }
    delete notification;
}

bool AServiceManager_isDeclared(const char* instance) {
    using namespace hostbinder::registry;
    if (!validInstance(instance)) return false;
    try {
        for (const Declared& declared : readManifest(openDirectory())) {
            if (declared.instance == instance) return true;
        }
    } catch (...) {
    }
    return false;
}

void AServiceManager_forEachDeclaredInstance(const char* interface, void* context,
                                             void (*callback)(const char*, void*)) {
    using namespace hostbinder::registry;
    if (interface == nullptr || callback == nullptr) return;
    try {
        const std::string prefix = std::string(interface) + "/";
        for (const Declared& declared : readManifest(openDirectory())) {
            if (declared.instance.compare(0, prefix.size(), prefix) == 0) {
                callback(declared.instance.c_str() + prefix.size(), context);
            }
        }
    } catch (...) {
    }
}

}  // extern "C"
