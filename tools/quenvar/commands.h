// The subcommands of the quenvar tool; each returns the process's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenvar::tool {

enum ExitCode : int {
    kExitOk = 0,
    /** The operation answered a status other than OK (and not a service-specific error), the
     * dump, transact's transaction or one of ping's round trips failed, a shell command failed
     * or answered a status other than OK, or a demo step misbehaved. */
    kExitFailedStatus = 1,
    /** The command line was wrong. */
    kExitUsage = 2,
    /** No display service could be reached, or none could be started. */
    kExitUnavailable = 3,
    /** The operation answered a service-specific error (EX_SERVICE_SPECIFIC). */
    kExitServiceSpecific = 4,
    /** Standard output could not be written, so the result was lost. */
    kExitOutput = 5,
};

struct ServeOptions {
    std::string socket;    // not empty: serve at this path instead of registering
    std::string instance;  // the name registered as; empty: the default instance
    uint32_t threads = 0;
    std::vector<std::string> disable;
    bool trace = false;
    std::string web;  // empty: no web view; else [ADDRESS:]PORT
};

struct CallOptions {
    std::string socket;
    std::string instance;  // empty: the default instance
    int waitSeconds = 0;
    bool json = false;
    bool trace = false;
    std::string operation;
    std::vector<std::string> arguments;
    /** --args: the whole argument list as JSON, or @FILE / @- naming it. */
    std::string argumentsJson;
};

struct ListOptions {
    bool json = false;
    bool names = false;
};

struct TransactOptions {
    std::string socket;
    std::string instance;  // empty: the default instance
    int waitSeconds = 0;
    /** The interface token written first; the service must speak that interface. */
    std::string descriptor;
    std::string code;
    std::vector<std::string> items;
    /** Expected reply items, separated by commas. */
    std::string reply = "status";
    uint32_t flags = 0;
    bool trace = false;
};

struct PingOptions {
    std::string socket;
    std::string instance;  // empty: the default instance
    int waitSeconds = 0;
    /** Round trips to make; 0: until SIGINT. */
    uint64_t count = 0;
    /** Seconds between round trips. */
    double interval = 1.0;
    /** getInterfaceVersion transactions instead of the platform's ping. */
    bool version = false;
};

int runServe(const ServeOptions& options);
int runCall(const CallOptions& options);
int runList(const ListOptions& options);
struct ServiceTarget;
int runDump(const ServiceTarget& target);
/** arguments: the command and its words, as the service's shell-command hook takes them. */
int runShell(const ServiceTarget& target, const std::vector<std::string>& arguments);
/** json: as a JSON array instead of a table. */
int runServices(bool json);
int runTransact(const TransactOptions& options);
int runPing(const PingOptions& options);
/** name: an operation (or its transaction code), an enumeration or a record. */
int runDescribe(const std::string& name, bool json);
/** self: this program's executable, started as the demo's services. */
int runDemo(const std::string& self);

/** The socket to use: the given one, or the default (its directory created when serving). Empty
 * after an error, which has then been printed. */
std::string resolveSocket(const std::string& given, bool serving);

/** The words of --disable (each may hold several names separated by commas) as operation names;
 * prints the reason and returns false for a name that is not an operation of the table. */
bool splitOperationList(const std::vector<std::string>& words, std::vector<std::string>* names);

}  // namespace quenvar::tool
