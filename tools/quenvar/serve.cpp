// quenvar serve: the reference display service, registered by instance name (or at a socket
// path), until SIGINT or SIGTERM.
#include "commands.h"
#include "nearest_match.h"
#include "operation_catalogue.h"
#include "panel_service.h"
#include "service_lookup.h"
#include "socket_diagnosis.h"
#include "transaction_relay.h"
#ifdef QUENVAR_WEB
#include "recording_display.h"
#include "web_view.h"
#endif

#include <android/binder_manager.h>
#include <hostbinder/transport.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace quenvar::tool {

namespace {

std::optional<OperationSet> disabledOperations(const std::vector<std::string>& words) {
    std::vector<std::string> names;
    if (!splitOperationList(words, &names)) return std::nullopt;
    OperationSet disabled;
    for (const std::string& name : names) disabled.set(*findOperation(name)->tableIndex);
    return disabled;
}

// Every progress line of serve goes out through here: progress, not a result, so standard
// error, unbuffered, so that it shows before the first call.
void progress(const std::string& line) {
    std::fprintf(stderr, "quenvar: %s\n", line.c_str());
}

// Why the registry refused instance, from what stands there now.
std::string explainRegisterFailure(const std::string& instance, binder_exception_t exception) {
    const RegistryView registry = readRegistry();
    if (!registry.error.empty()) return "cannot register " + instance + ": " + registry.error;
    for (const RegisteredService& service : registry.services) {
        if (service.instance == instance && service.alive) {
            return "another service is already registered as " + instance + " (pid " +
                   std::to_string(service.pid) + ")";
        }
    }
    return "cannot register " + instance + " in " + registry.directory + " (" +
           ndk::ScopedAStatus::fromExceptionCode(exception).getDescription() + ")";
}

}  // namespace

bool splitOperationList(const std::vector<std::string>& words, std::vector<std::string>* names) {
    for (const std::string& word : words) {
        size_t start = 0;
        while (start <= word.size()) {
            size_t comma = word.find(',', start);
            if (comma == std::string::npos) comma = word.size();
            const std::string name = word.substr(start, comma - start);
            start = comma + 1;
            if (name.empty()) continue;
            const OperationEntry* entry = findOperation(name);
            if (entry == nullptr || !entry->tableIndex) {
                std::cerr << "quenvar: cannot disable '" << name
                          << "': not one of the interface's operations"
                          << (entry == nullptr ? didYouMean(name, operationNameList()) : "")
                          << " (quenvar list shows them; the version and hash queries are always "
                             "answered)\n";
                return false;
            }
            names->push_back(name);
        }
    }
    return true;
}

int runServe(const ServeOptions& options) {
    std::optional<OperationSet> disabled = disabledOperations(options.disable);
    if (!disabled) return kExitUsage;
#ifdef QUENVAR_WEB
    WebViewOptions webOptions;
    webOptions.disabled = *disabled;
    if (!options.web.empty() && !parseWebAddress(options.web, &webOptions)) {
        std::cerr << "quenvar: --web " << options.web
                  << ": expected [ADDRESS:]PORT, e.g. 8080, 127.0.0.1:0 or [::1]:8080\n";
        return kExitUsage;
    }
#else
    if (!options.web.empty()) {
        std::cerr << "quenvar: --web: this quenvar was built without the web view "
                     "(cpp-httplib was not found)\n";
        return kExitUsage;
    }
#endif
    // Registered by instance name unless a path is given; the path form registers nothing.
    const bool atPath = !options.socket.empty();
    const std::string instance = instanceName(options.instance);
    const std::string socket = atPath ? options.socket : "";
    if (atPath) {
        if (std::string refusal = checkServePath(socket); !refusal.empty()) {
            std::cerr << "quenvar: " << refusal << "\n";
            return kExitUnavailable;
        }
    } else if (const RegistryView registry = readRegistry(); !registry.error.empty()) {
        std::cerr << "quenvar: cannot register " << instance << ": " << registry.error << "\n";
        return kExitUnavailable;
    }

    // Blocked before the binder threads start, so that they inherit the mask and only sigwait
    // below ever takes these signals: no handler runs, so nothing has to be signal-safe.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // A dump writes into a descriptor the client passed; a client that has closed its end (quenvar
    // dump | head) must get a failed dump, not take the service down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    RelayOptions relayOptions{*disabled, {}};
    if (options.trace) {
        relayOptions.trace = [](const TransactionRecord& record) {
            // One write per line, so that lines of concurrent binder threads do not mix.
            std::fprintf(stderr, "%s\n", formatTransaction("serve", record).c_str());
        };
    }
    // The service's own binder sits behind a relay, which answers the disabled operations as an
    // older service would and reports transactions; BnDisplay stays as the library made it.
    auto service = ndk::SharedRefBase::make<PanelService>();
    ndk::SpAIBinder served = service->asBinder();
#ifdef QUENVAR_WEB
    // With the view, a recording layer sits between the relay and the panel; the relay reports
    // the calls it refuses itself.
    CallLog callLog;
    std::unique_ptr<WebView> web;
    if (!options.web.empty()) {
        std::string error;
        web = WebView::start(*service, callLog, webOptions, &error);
        if (web == nullptr) {
            std::cerr << "quenvar: --web: " << error << "\n";
            return kExitUnavailable;
        }
        served = ndk::SharedRefBase::make<RecordingDisplay>(service, callLog)->asBinder();
        relayOptions.trace = recordRefusals(callLog, *disabled, std::move(relayOptions.trace));
    }
#endif
    ndk::SpAIBinder root = newRelay(std::move(served), std::move(relayOptions));
    if (root.get() == nullptr) {
        std::cerr << "quenvar: cannot create the service's binder\n";
        return kExitUnavailable;
    }
    ABinderHost_Server* server = nullptr;
    if (atPath) {
        ABinderHost_ServerOptions serverOptions{};
        serverOptions.threads = options.threads;
        binder_status_t status =
                ABinderHost_serve(socket.c_str(), root.get(), &serverOptions, &server);
        if (status != STATUS_OK) {
            std::cerr << "quenvar: " << explainServeFailure(socket, status) << "\n";
            return kExitUnavailable;
        }
        const uint32_t threads =
                options.threads == 0 ? ABINDERHOST_DEFAULT_THREADS : options.threads;
        progress(std::string("serving ") + display::IDisplay::descriptor + " at " + socket + " (" +
                 std::to_string(threads) + " binder threads)");
    } else {
        const binder_exception_t exception =
                AServiceManager_addService(root.get(), instance.c_str());
        if (exception != EX_NONE) {
            std::cerr << "quenvar: " << explainRegisterFailure(instance, exception) << "\n";
            return kExitUnavailable;
        }
        progress(std::string("serving ") + display::IDisplay::descriptor + " as " + instance +
                 " (pid " + std::to_string(::getpid()) + ", registry " + readRegistry().directory +
                 ")");
    }
    if (disabled->any()) progress("answering as unknown: " + operationNames(*disabled));
#ifdef QUENVAR_WEB
    if (web != nullptr) progress("web view at " + web->url());
#endif

    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    progress(std::string(strsignal(signal)) + ", shutting down");
    if (server == nullptr) {
        // A registration lasts as long as the process and cannot be shut down: its binder
        // threads may be inside a call, under which exit() would destroy the process's statics.
        // Ending here drops the name at once; a call in flight fails with STATUS_DEAD_OBJECT.
        std::fflush(nullptr);
        std::_Exit(kExitOk);
    }
    ABinderHost_Server_shutdown(server);
    return kExitOk;
}

}  // namespace quenvar::tool
