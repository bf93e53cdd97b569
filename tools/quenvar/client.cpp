// The client subcommands: call, dump and list.
#include "client.h"

#include "argument_files.h"
#include "commands.h"
#include "nearest_match.h"
#include "operation_catalogue.h"
#include "service_lookup.h"
#include "socket_diagnosis.h"
#include "socket_path.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quenvar::tool {

using display::IDisplay;

// A given path is used exactly as typed. Only an empty one leads to defaultSocketPath, whose error
// is printed here, so a caller has just to stop on an empty path without printing a second
// message.
std::string resolveSocket(const std::string& given, bool serving) {
    if (!given.empty()) return given;
    SocketPath socket = defaultSocketPath(serving);
    if (!socket.error.empty()) std::cerr << "quenvar: " << socket.error << "\n";
    return socket.path;
}

// The binder is stored before it is checked, so it stays set on some failures. Callers must test
// display, not binder, to know whether the connection can be used.
Connection adoptDisplay(ndk::SpAIBinder binder, const std::string& where, TransactionSink trace) {
    Connection connection;
    connection.binder = std::move(binder);
    connection.display = IDisplay::fromBinder(connection.binder);
    if (connection.display == nullptr) {
        // Asking what the service is fails the same way when it has gone meanwhile.
        const binder_status_t ping = AIBinder_ping(connection.binder.get());
        // A ping that succeeds means that something is alive there but speaks another interface; a
        // ping that fails means that nothing answered, and its status is named.
        connection.error = ping == STATUS_OK
                                   ? where + " is not a " + IDisplay::descriptor
                                   : where + " did not answer: " + statusName(ping);
        return connection;
    }
    if (trace) {
        // The proxy then transacts on the relay, which hands each call on to the service and
        // reports it; fromBinder above has already checked what the service is.
        ndk::SpAIBinder relay = newRelay(connection.binder, RelayOptions{{}, std::move(trace)});
        if (relay.get() == nullptr) {
            // Callers take a non-null display as success, so it is cleared here; otherwise the
            // call would go ahead without the trace that was asked for.
            connection.display.reset();
            connection.error = "cannot set up the transaction trace";
            return connection;
        }
        // Only the proxy goes through the relay. connection.binder is still the service's own, so
        // a dump made on it is not traced.
        connection.display = ndk::SharedRefBase::make<display::BpDisplay>(relay);
    }
    return connection;
}

namespace {

// Both numbers are kept because a failed transaction has EX_TRANSACTION_FAILED as its exception
// and its actual cause in status.
nlohmann::json statusJson(const ndk::ScopedAStatus& status) {
    return {{"ok", status.isOk()},
            {"exception", status.getExceptionCode()},
            {"status", status.getStatus()},
            {"text", statusText(status)},
            {"description", status.getDescription()}};
}

// The operation a call names, by name or by transaction code; null after printing why not.
const OperationEntry* namedOperation(const std::string& word) {
    // The caller gets a pointer to the catalogue's entry. Only a word that matches no entry goes
    // on to the messages below, which differ for a number and for a mistyped name.
    if (const OperationEntry* entry = findOperationNamed(word)) return entry;
    int32_t code = 0;
    if (!parseInt32(word, code)) {
        std::cerr << "quenvar: no operation has transaction code " << word
                  << " (quenvar list shows the codes)\n";
        return nullptr;
    }
    std::cerr << "quenvar: unknown operation '" << word << "'"
              << didYouMean(word, operationNameList()) << " (quenvar list shows them)\n";
    return nullptr;
}

}  // namespace

int runCall(const CallOptions& options) {
    // A copy, since options is const and the name may be replaced twice: by the catalogue's name
    // for a code, and while the arguments are gathered.
    std::string operation = options.operation;
    // A transaction code stands for its operation's name, which --args may name as well.
    if (const OperationEntry* named = findOperationNamed(operation)) operation = named->name;
    std::vector<std::string> words = options.arguments;
    if (ParseError error =
                gatherCallArguments(options.argumentsJson, STDIN_FILENO, operation, words)) {
        std::cerr << "quenvar: " << *error << "\n";
        return kExitUsage;
    }
    // Looked up after the arguments are gathered, so a mistake in those is reported before an
    // unknown operation is.
    const OperationEntry* entry = namedOperation(operation);
    if (entry == nullptr) return kExitUsage;
    // Only checks and converts the words. It comes before connecting, so that a usage error is
    // reported at once instead of after up to waitSeconds of waiting for a service.
    PreparedCall call = entry->prepare(words);
    if (!call.error.empty()) {
        std::cerr << "quenvar: " << call.error << "\n  usage: " << entry->signature
                  << " (quenvar call --help explains the argument syntax)\n";
        return kExitUsage;
    }
    // Stays empty without the trace option; adoptDisplay sets up a relay only for a sink that is
    // not empty.
    TransactionSink trace;
    if (options.trace) {
        // The trace goes to standard error, which keeps the JSON or text result on standard output
        // free of it.
        trace = [](const TransactionRecord& record) {
            std::fprintf(stderr, "%s\n", formatTransaction("call", record).c_str());
        };
    }
    const ServiceTarget target{options.socket, instanceName(options.instance), options.waitSeconds};
    Connection connection = connectService(target, std::move(trace));
    if (connection.display == nullptr) {
        std::cerr << "quenvar: " << connection.error << "\n";
        return kExitUnavailable;
    }

    CallResult result = call.run(*connection.display);
    const bool ok = result.status.isOk();
    if (options.json) {
        nlohmann::json out = {{"operation", entry->name},
                              {"code", entry->code},
                              {"arguments", call.arguments},
                              {"status", statusJson(result.status)}};
        // A failed call has no "result" key at all, so a reader of the JSON should look at
        // status.ok first.
        if (ok) out["result"] = result.resultJson;
        // A service's text need not be UTF-8: such bytes print as U+FFFD instead of failing.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (ok) {
        std::cout << "status: OK\nresult: " << result.resultText << "\n";
    } else {
        // A failure is said once, as a diagnostic; --json has already said it as the result.
        std::cerr << "quenvar: " << entry->name << " failed: " << statusText(result.status) << " ("
                  << result.status.getDescription() << ")\n";
    }
    // The exit code follows the call's status, not the value it returned: an operation that
    // answers OK with the result INVALID_ARGUMENT still exits 0. A service-specific error exits 4,
    // any other failed status 1.
    if (ok) return kExitOk;
    return result.status.getExceptionCode() == EX_SERVICE_SPECIFIC ? kExitServiceSpecific
                                                                   : kExitFailedStatus;
}

int runDump(const ServiceTarget& target) {
    // The service writes into this process's standard output; one that was closed at start is
    // /dev/null opened read-only (see main), never a descriptor of this process's own.
    const int mode = ::fcntl(STDOUT_FILENO, F_GETFL);
    // The access mode is a small number within the flags, not a bit of its own, and O_RDONLY is 0
    // on Linux; hence the mask and the comparison.
    if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
        std::cerr << "quenvar: standard output is closed: nowhere for the dump to go\n";
        return kExitOutput;
    }
    Connection connection = connectService(target);
    if (connection.display == nullptr) {
        std::cerr << "quenvar: " << connection.error << "\n";
        return kExitUnavailable;
    }
    // The service writes straight to the descriptor, past this process's buffers. Text still held
    // in either buffer would otherwise come out after the dump.
    std::cout.flush();
    std::fflush(stdout);
    binder_status_t status = AIBinder_dump(connection.binder.get(), STDOUT_FILENO, nullptr, 0);
    if (status != STATUS_OK) {
        std::cerr << "quenvar: dump failed: "
                  << ndk::ScopedAStatus::fromStatus(status).getDescription() << "\n";
        return kExitFailedStatus;
    }
    return kExitOk;
}

// The two options combine: names with json gives an array of plain strings, names alone one name a
// line without the heading, json alone an object for each operation.
int runList(const ListOptions& options) {
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const OperationEntry& entry : operationCatalogue()) {
            if (options.names) {
                list.push_back(entry.name);
                continue;
            }
            // Made an array explicitly, so that an operation without parameters shows [] and not
            // null, which is what an untouched json value prints as.
            nlohmann::json parameters = nlohmann::json::array();
            // Names and types are parallel lists: entry i of one belongs to entry i of the other.
            for (size_t i = 0; i < entry.parameterTypes.size(); ++i) {
                parameters.push_back(
                        {{"name", entry.parameterNames[i]}, {"type", entry.parameterTypes[i]}});
            }
            list.push_back({{"name", entry.name},
                            {"code", entry.code},
                            {"signature", entry.signature},
                            {"parameters", std::move(parameters)},
                            {"result", {{"type", entry.resultType}}},
                            {"disableable", entry.tableIndex.has_value()}});
        }
        std::cout << list.dump(2) << "\n";
        return kExitOk;
    }
    if (!options.names) std::printf("%10s  %s\n", "code", "operation");
    for (const OperationEntry& entry : operationCatalogue()) {
        if (options.names) {
            // The name is printed by its length, so it need not end in a null byte. The precision
            // of %.*s has to be an int, hence the cast.
            std::printf("%.*s\n", static_cast<int>(entry.name.size()), entry.name.data());
        } else {
            std::printf("%10u  %s\n", static_cast<unsigned>(entry.code), entry.signature.c_str());
        }
    }
    return kExitOk;
}

}  // namespace quenvar::tool
