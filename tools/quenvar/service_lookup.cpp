#include "service_lookup.h"

#include "socket_diagnosis.h"

#include <android/binder_manager.h>
#include <hostbinder/service_registry.h>
#include <hostbinder/transport.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace quenvar::tool {

using display::IDisplay;

namespace {

// Room for a registry path and the reason given about it.
constexpr size_t kTextRoom = 4096;

std::string registered(const std::string& instance) {
    return "the service registered as " + instance;
}

std::string withPid(const std::string& instance, pid_t pid) {
    return registered(instance) + " (pid " + std::to_string(pid) + ")";
}

const RegisteredService* find(const RegistryView& registry, const std::string& instance) {
    for (const RegisteredService& service : registry.services) {
        if (service.instance == instance) return &service;
    }
    return nullptr;
}

// Why no service answers under instance now, from its entry; "" when one should.
std::string whyNotReachable(const RegistryView& registry, const std::string& instance) {
    const RegisteredService* entry = find(registry, instance);
    if (entry == nullptr) {
        return "no service is registered as " + instance + " (registry " + registry.directory +
               "; quenvar services lists what is)";
    }
    if (!entry->alive) {
        return withPid(instance, entry->pid) +
               " has ended; nothing serves that name now (start one with quenvar serve)";
    }
    if (entry->stopped) {
        return withPid(instance, entry->pid) + " is stopped (continue it with SIGCONT)";
    }
    return "";
}

// AServiceManager_waitForService, given up after bound: it waits for as long as it takes, so it
// runs on a thread of its own, which a process that gives up leaves behind as it exits.
ndk::SpAIBinder waitFor(const std::string& instance, std::chrono::seconds bound) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        AIBinder* binder = nullptr;
        bool finished = false;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, instance] {
        AIBinder* binder = AServiceManager_waitForService(instance.c_str());
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->abandoned) {
            if (binder != nullptr) AIBinder_decStrong(binder);
            return;
        }
        shared->binder = binder;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, bound, [&] { return shared->finished; })) {
        shared->abandoned = true;
        return ndk::SpAIBinder();
    }
    return ndk::SpAIBinder(shared->binder);
}

Connection failed(std::string error) {
    Connection connection;
    connection.error = std::move(error);
    return connection;
}

// The service serving at path, whatever it speaks, or the error that names what is wrong there.
Connection atSocket(const std::string& path) {
    // A stopped service would hold the handshake for its whole limit; what is wrong at the path
    // is named here, before the transport waits on it.
    const ConnectCheck check = checkBeforeConnect(path);
    if (!check.error.empty()) return failed(check.error);
    Connection connection;
    const auto start = std::chrono::steady_clock::now();
    const binder_status_t status = ABinderHost_connect(path.c_str(), connection.binder.getR());
    if (status != STATUS_OK) {
        return failed(explainConnectFailure(path, status, check.pid,
                                            std::chrono::steady_clock::now() - start));
    }
    return connection;
}

// The service registered as instance, whatever it speaks, or the error that names why not.
Connection registeredAs(const std::string& instance, int waitSeconds) {
    // The registry is looked at first: an unusable one would have the platform wait without a
    // word, and a stopped service would hold the connection for the handshake's whole limit.
    const RegistryView registry = readRegistry();
    if (!registry.error.empty()) return failed(registry.error);
    const std::string why = whyNotReachable(registry, instance);
    const RegisteredService* entry = find(registry, instance);
    Connection connection;
    if (waitSeconds > 0) {
        if (entry != nullptr && entry->stopped) return failed(why);
        connection.binder = waitFor(instance, std::chrono::seconds(waitSeconds));
        if (connection.binder.get() == nullptr) {
            std::string error = "no service registered as " + instance + " within " +
                                std::to_string(waitSeconds) + " s (registry " +
                                registry.directory + ")";
            const RegistryView now = readRegistry();
            if (const RegisteredService* last = find(now, instance); last != nullptr && last->alive) {
                error = withPid(instance, last->pid) + " did not answer within " +
                        std::to_string(waitSeconds) + " s";
            }
            return failed(error);
        }
    } else {
        if (!why.empty()) return failed(why);
        connection.binder = ndk::SpAIBinder(AServiceManager_checkService(instance.c_str()));
        if (connection.binder.get() == nullptr) {
            // It held the name a moment ago: it ended since, or would not take the connection.
            const RegistryView now = readRegistry();
            if (std::string gone = whyNotReachable(now, instance); !gone.empty()) return failed(gone);
            return failed(withPid(instance, entry->pid) + " did not accept a connection");
        }
    }
    return connection;
}

}  // namespace

std::string defaultInstance() { return std::string(IDisplay::descriptor) + "/default"; }

std::string instanceName(const std::string& given) {
    if (given.empty()) return defaultInstance();
    if (given.find('/') == std::string::npos) return std::string(IDisplay::descriptor) + "/" + given;
    return given;
}

std::string checkInstanceName(const std::string& name) {
    if (ABinderHost_Registry_isValidInstance(name.c_str())) return "";
    return "'" + name +
           "' is not an instance name the registry takes (up to 127 characters: letters, digits "
           "and ._- in /-separated parts, none of them empty, . or ..)";
}

RegistryView readRegistry() {
    RegistryView view;
    std::string path(kTextRoom, '\0');
    std::string reason(kTextRoom, '\0');
    const binder_status_t status =
            ABinderHost_Registry_directory(path.data(), path.size(), reason.data(), reason.size());
    view.directory = path.c_str();
    if (status != STATUS_OK) {
        view.error = "refusing the service registry: " + std::string(reason.c_str());
        return view;
    }
    auto collect = [](const ABinderHost_RegistryEntry* entry, void* context) {
        const char state = entry->alive ? processState(entry->pid) : 0;
        static_cast<RegistryView*>(context)->services.push_back(
                {entry->instance, entry->descriptor, entry->pid, entry->alive,
                 state == 'T' || state == 't'});
    };
    if (ABinderHost_Registry_forEachEntry(&view, collect) != STATUS_OK) {
        view.services.clear();
        view.error = "cannot read the service registry " + view.directory;
    }
    return view;
}

std::string targetDescription(const ServiceTarget& target) {
    return target.socket.empty() ? registered(target.instance) : "the service at " + target.socket;
}

Connection connectService(const ServiceTarget& target, TransactionSink trace, ServiceCheck check) {
    Connection connection = target.socket.empty()
                                    ? registeredAs(target.instance, target.waitSeconds)
                                    : atSocket(target.socket);
    if (connection.binder.get() == nullptr || check == ServiceCheck::kAnyInterface) {
        return connection;
    }
    connection = adoptDisplay(std::move(connection.binder), targetDescription(target), std::move(trace));
    if (connection.display == nullptr) connection.binder.set(nullptr);
    return connection;
}

}  // namespace quenvar::tool
