// quenvar: serve a simulated display panel, call its operations by hand, show the demo.
#include "argument_files.h"
#include "commands.h"
#include "describe.h"
#include "generic_call.h"
#include "help_pages.h"
#include "nearest_match.h"
#include "service_lookup.h"
#include "shell_completion.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifndef QUENVAR_VERSION
// Taken when the build passes no version. A version passed in has to be a quoted string literal,
// because versionText() appends it to a std::string.
#define QUENVAR_VERSION "unknown"
#endif

using namespace quenvar::tool;

namespace {

constexpr const char* kSocketHelp =
        "Reach the service at this socket (one started with serve --socket) instead of by "
        "instance name";
constexpr const char* kInstanceHelp =
        "Instance name in the service registry (default: "
        "vendor.zarvo.hardware.quenvar.IDisplay/default); a name without '/' is an instance of "
        "IDisplay";
// Long enough for a service being started by hand or by a script; bounded so that a client
// never hangs on a name nobody will register.
constexpr int kDefaultWaitSeconds = 30;

std::string versionText() {
    return std::string("quenvar ") + QUENVAR_VERSION + " (" +
           ::aidl::vendor::zarvo::hardware::quenvar::IDisplay::descriptor + " version " +
           std::to_string(::aidl::vendor::zarvo::hardware::quenvar::IDisplay::version) + ")";
}

// Any descriptor of 0, 1 and 2 that came closed is taken by /dev/null before anything else is
// opened: otherwise the first socket would become standard output, the tool's results would go
// to the service, and dump would hand the service its own connection. Opened read-only, writes to
// it fail as they would on the closed descriptor, so lost output is still reported.
void occupyStandardDescriptors() {
    // Ascending order matters, since open() returns the lowest free descriptor: with 0 and 2
    // closed, the first pass fills 0, the second finds 1 open and the third fills 2. Any other
    // result, a failed open included, ends the process at once.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, which is fd: the ones below it are open.
        if (::open("/dev/null", O_RDONLY) != fd) std::_Exit(kExitOutput);
    }
}

// Output is buffered, so a full disk or a closed descriptor shows only when it is flushed: a
// result that could not be written is a failure, not a silent success.
int finishOutput(int code) {
    // Cleared because the value is read below even when the flush succeeds: if only an earlier
    // write failed, error can stay 0 and the message goes out without a reason. The copy is taken
    // before std::cout.flush() can overwrite errno.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    std::cout.flush();
    // All three tests are needed: fflush reports this flush, ferror an earlier failed write whose
    // bytes are already gone, and good() the state of std::cout.
    if (flushed && !std::ferror(stdout) && std::cout.good()) return code;
    std::fprintf(stderr, "quenvar: cannot write standard output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    // An earlier failure outranks the lost output: kExitOk turns into kExitOutput, but a run that
    // ended with kExitUsage keeps that code.
    return code == kExitOk ? kExitOutput : code;
}

std::string typeListHelp() {
    std::string enumerations;
    std::string records;
    // One pass fills both lists. An entry that is not an enumeration counts as a record, so a
    // further kind in the catalogue would show up under Records.
    for (const TypeEntry& type : typeCatalogue()) {
        std::string& list = type.kind == TypeEntry::Kind::kEnumeration ? enumerations : records;
        list += (list.empty() ? "" : ", ") + type.name;
    }
    return "Enumerations: " + enumerations + "\nRecords: " + records + "\n";
}

CLI::Validator nonEmptyPath() {
    // CLI11 takes an empty return value as acceptance and other text as the error to print. The
    // empty second argument is the validator's description, which CLI11 would otherwise add to the
    // option's type name in the help.
    return CLI::Validator(
            [](std::string& path) {
                return path.empty() ? std::string("an empty path names no socket") : std::string();
            },
            "");
}

CLI::Validator nonEmptyName() {
    return CLI::Validator(
            [](std::string& name) {
                return name.empty() ? std::string("an empty name names no instance") : std::string();
            },
            "");
}

// CLI11 shows a flag's default value in its name ("--wait{30}"); the description says it instead.
class HelpFormatter : public CLI::Formatter {
public:
    // Cuts each brace pair out of the name the base class built: in "--wait{30}" the braces stand
    // at 6 and 9, so erase(6, 4) leaves "--wait".
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        for (size_t open = name.find('{'); open != std::string::npos; open = name.find('{')) {
            const size_t close = name.find('}', open);
            // An opening brace without its partner stays in the name; going on would find the same
            // one again without end.
            if (close == std::string::npos) break;
            name.erase(open, close - open + 1);
        }
        return name;
    }
};

// --instance, --wait and --socket, the same on every subcommand that reaches a service.
void addServiceOptions(CLI::App* command, std::string* socket, std::string* instance,
                       int* waitSeconds) {
    // The options stay bound to these variables, which must therefore outlive app.parse(). The
    // returned handles are kept for the excludes() calls below, which make --socket together with
    // --instance or --wait a usage error.
    CLI::Option* instanceOption =
            command->add_option("--instance", *instance, kInstanceHelp)
                    ->check(nonEmptyName())
                    ->type_name("NAME");
    // The braces hold the value a bare --wait stores, here 30. As a flag it takes another only
    // with an equals sign: --wait=5 stores 5, while in "--wait 5" the 5 is a separate word. Range
    // accepts both its ends.
    CLI::Option* waitOption =
            command->add_flag("--wait{" + std::to_string(kDefaultWaitSeconds) + "}", *waitSeconds,
                              "Wait for the instance to register, up to SECONDS (default " +
                                      std::to_string(kDefaultWaitSeconds) + ", at most 3600)")
                    ->check(CLI::Range(1, 3600).description(""))
                    ->type_name("[=SECONDS]");
    command->add_option("--socket", *socket, kSocketHelp)
            ->check(nonEmptyPath())
            ->type_name("PATH")
            ->excludes(instanceOption)
            ->excludes(waitOption);
}

// A usage error for an instance name the registry would not take; true when it takes it.
bool instanceAccepted(const std::string& given) {
    const std::string refusal = checkInstanceName(instanceName(given));
    if (refusal.empty()) return true;
    std::cerr << "quenvar: " << refusal << "\n";
    return false;
}

// Declares the whole command line, checks the first word, parses, and hands the filled options to
// one run function. The result is the exit code, which main() passes through finishOutput(), so
// code in here should return rather than call exit(), or the check for lost output is skipped.
int runTool(int argc, char** argv) {
    CLI::App app{"Serves a simulated display panel and calls the display interface's operations.",
                 "quenvar"};
    // Subcommands copy the formatter and the footer from their parent when they are added, so both
    // have to be set before the first add_subcommand() call.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", versionText(), "Print the version and exit");
    // With 1, CLI11 demands exactly one subcommand, so at most one of the dispatch tests at the
    // end of this function can hold.
    app.require_subcommand(1);
    app.footer("Results go to standard output; diagnostics and progress to standard error.\n"
               "Exit codes: 0 success, 1 the operation answered a non-OK status (or the dump, a "
               "transaction, a round trip, a shell command or a demo step failed), 2 bad command line, 3 no service reachable or startable, 4 "
               "the operation answered a service-specific error, 5 standard output could not be "
               "written.\n"
               "Run 'quenvar SUBCOMMAND --help' for a subcommand's options.");

    // CLI11 writes parsed values straight into these structs, so they live in this function's own
    // scope until the dispatch. A field whose option was not given keeps its initial value.
    ServeOptions serve;
    CLI::App* serveCommand = app.add_subcommand(
            "serve", "Run the reference display service, a simulated panel, until SIGINT or SIGTERM");
    CLI::Option* serveInstance =
            serveCommand
                    ->add_option("--instance", serve.instance,
                                 "Register under this instance name (default: "
                                 "vendor.zarvo.hardware.quenvar.IDisplay/default); a name without "
                                 "'/' is an instance of IDisplay")
                    ->check(nonEmptyName())
                    ->type_name("NAME");
    serveCommand
                    ->add_option("--socket", serve.socket,
                                 "Serve at this socket instead of registering")
                    ->check(nonEmptyPath())
                    ->type_name("PATH")
                    ->excludes(serveInstance);
    serveCommand
            ->add_option("--threads", serve.threads,
                         "Most binder threads of the process's pool, 1 to 256 (default 15)")
            ->check(CLI::Range(1, 256).description(""))
            ->type_name("N");
    serveCommand
            ->add_option("--disable", serve.disable,
                         "Answer these operations as an older service lacking them "
                         "(STATUS_UNKNOWN_TRANSACTION); names separated by commas, option "
                         "repeatable")
            ->type_name("OP[,OP...]");
    serveCommand->add_flag("--trace", serve.trace, "Print every transaction to stderr");
    serveCommand
            ->add_option("--web", serve.web,
                         "Also serve a live view of the panel and its calls over HTTP at this "
                         "port (0: a free one), on the loopback address unless one is given")
            ->type_name("[ADDRESS:]PORT");

    CallOptions call;
    CLI::App* callCommand =
            app.add_subcommand("call", "Call one operation through the client proxy and print "
                                       "its status and result");
    addServiceOptions(callCommand, &call.socket, &call.instance, &call.waitSeconds);
    callCommand->add_flag("--json", call.json, "Print the call and its outcome as JSON");
    callCommand->add_flag("--trace", call.trace, "Print every transaction to stderr");
    callCommand
            ->add_option("--args", call.argumentsJson,
                         "All the arguments as a JSON array, or the object --json printed "
                         "(OP may then be left out); @FILE or @- reads it")
            ->type_name("JSON");
    // Not marked required, because the object given to --args may name the operation instead.
    // CLI11 therefore lets a call without one through, and runCall() is handed an empty name.
    callCommand
            ->add_option("operation", call.operation,
                         "Operation name or transaction code (see 'quenvar list')")
            ->type_name("OP");
    callCommand->add_option("arguments", call.arguments, "The operation's inputs, in order")
            ->type_name("ARGS...");
    callCommand->footer(argumentSyntaxHelp() + "A negative number is an argument, not an option.\n");

    ListOptions list;
    CLI::App* listCommand =
            app.add_subcommand("list", "List the operations with their codes and signatures");
    listCommand->add_flag("--json", list.json, "As a JSON array");
    listCommand->add_flag("--names", list.names, "Only the names, one per line");

    CallOptions dump;
    CLI::App* dumpCommand = app.add_subcommand("dump", "Print the service's dump (its state)");
    addServiceOptions(dumpCommand, &dump.socket, &dump.instance, &dump.waitSeconds);

    CallOptions shell;
    CLI::App* shellCommand = app.add_subcommand(
            "shell", "Run one of the service's shell commands with this process's standard "
                     "input, output and error, and exit with its status");
    addServiceOptions(shellCommand, &shell.socket, &shell.instance, &shell.waitSeconds);
    shellCommand
            ->add_option("arguments", shell.arguments,
                         "The command and its words ('help' lists the reference service's)")
            ->required()
            ->type_name("ARGS...");
    shellCommand->footer("Words after '--' are the command's even when they start with '-'.\n");

    bool servicesJson = false;
    CLI::App* servicesCommand = app.add_subcommand(
            "services", "List the services registered by instance name, with their interface, "
                        "pid and whether each is alive");
    servicesCommand->add_flag("--json", servicesJson, "As a JSON array");

    std::string describeName;
    bool describeJson = false;
    CLI::App* describeCommand = app.add_subcommand(
            "describe", "Describe an operation, an enumeration or a record of the interface");
    describeCommand->add_option("name", describeName, "Operation (or transaction code), enumeration or record")
            ->required()
            ->type_name("NAME");
    describeCommand->add_flag("--json", describeJson, "As a JSON object");
    describeCommand->footer(typeListHelp());

    TransactOptions transact;
    // Has to come before capture_default_str() below, which records the value held at that moment
    // as the default the help shows.
    transact.descriptor = ::aidl::vendor::zarvo::hardware::quenvar::IDisplay::descriptor;
    CLI::App* transactCommand = app.add_subcommand(
            "transact", "Send one transaction built from typed items to any code of the service "
                        "and print the reply as far as it decodes");
    addServiceOptions(transactCommand, &transact.socket, &transact.instance, &transact.waitSeconds);
    transactCommand
            ->add_option("--descriptor", transact.descriptor,
                         "Interface the service speaks, sent as the request's token")
            ->capture_default_str()
            ->type_name("NAME");
    transactCommand
            ->add_option("--reply", transact.reply,
                         "Items expected in the reply, separated by commas; the rest is shown "
                         "as bytes ('' for none)")
            ->capture_default_str()
            ->type_name("ITEM[,ITEM...]");
    transactCommand->add_option("--flags", transact.flags, "Transaction flags (e.g. 1: one-way)")
            ->type_name("N");
    transactCommand->add_flag("--trace", transact.trace, "Print the request's and reply's bytes to stderr");
    transactCommand->add_option("code", transact.code, "Transaction code, decimal or 0x-hexadecimal")
            ->required()
            ->type_name("CODE");
    transactCommand->add_option("items", transact.items, "The request's items, in order")
            ->type_name("ITEMS...");
    transactCommand->footer(transactItemHelp());

    PingOptions ping;
    CLI::App* pingCommand = app.add_subcommand(
            "ping", "Make round trips to the service and print their latency (min, median, p99, "
                    "max); a live line on stderr while it runs on a terminal");
    addServiceOptions(pingCommand, &ping.socket, &ping.instance, &ping.waitSeconds);
    pingCommand->add_option("-c,--count", ping.count, "Stop after COUNT round trips (default: at SIGINT)")
            ->type_name("COUNT");
    pingCommand
            ->add_option("-i,--interval", ping.interval,
                         "Seconds between round trips, 0 for none (default 1)")
            ->check(CLI::Range(0.0, 3600.0).description(""))
            ->type_name("SECONDS");
    pingCommand->add_flag("--interface-version", ping.version,
                          "Call getInterfaceVersion instead of the platform's ping");

    CLI::App* demoCommand = app.add_subcommand(
            "demo", "Start services in child processes, call every operation and show the "
                    "client's fallback; exit 0 only if every step behaved as expected");

    // Hidden: the build writes the manual page with it.
    std::string manPageOutput;
    // The empty group is what hides it: --help leaves it out, manPage() filters on it and the
    // suggestions below skip it, yet the word still parses.
    CLI::App* manPageCommand =
            app.add_subcommand("man-page", "Write the manual page generated from this help")
                    ->group("");
    manPageCommand->add_option("--output", manPageOutput, "The page's file")->required();

    // Hidden: what the shells' completion scripts ask for.
    std::vector<std::string> completionWords;
    CLI::App* completeCommand =
            app.add_subcommand("complete", "Print the completions of the words given")->group("");
    completeCommand->add_option("words", completionWords, "The words after the program's name");

    // CLI11 would say only that a subcommand is required: name the word and what it was near,
    // among the subcommands --help lists.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.starts_with("-")) continue;
        std::vector<std::string_view> names;
        bool known = false;
        // The empty filter returns every subcommand that was added; get_subcommands() without an
        // argument would return only those already parsed, none at this point.
        for (const CLI::App* subcommand : app.get_subcommands({})) {
            // A hidden subcommand counts as known and so can run, but its name is kept out of the
            // suggestions for a misspelt word.
            known = known || subcommand->get_name() == word;
            if (!subcommand->get_group().empty()) names.push_back(subcommand->get_name());
        }
        if (!known) {
            std::cerr << "quenvar: unknown subcommand '" << word << "'" << didYouMean(word, names)
                      << " (quenvar --help lists them)\n";
            return kExitUsage;
        }
        break;
    }

    std::vector<std::string> words(argv, argv + argc);
    // The words are changed before their addresses are taken, since a string altered later may
    // move its storage and leave wordPointers dangling. Parsing still goes by argc, so the number
    // of words has to stay the same.
    keepJsonArraysWhole(words);
    std::vector<char*> wordPointers;
    for (std::string& word : words) wordPointers.push_back(word.data());
    try {
        app.parse(argc, wordPointers.data());
    } catch (const CLI::CallForHelp& help) {
        // call OP --help: that operation's own help, read from the table like the call itself.
        if (*callCommand && !call.operation.empty()) {
            // CallForHelp is a kind of ParseError, hence its handler comes first. An operation the
            // table lacks falls through to the general help of call.
            if (const OperationEntry* entry = findOperationNamed(call.operation)) {
                std::cout << operationHelp(*entry);
                return kExitOk;
            }
        }
        return app.exit(help) == 0 ? kExitOk : kExitUsage;
    } catch (const CLI::ParseError& error) {
        // --version arrives here too, as an exception whose code is 0, once exit() has printed its
        // text. The library's other codes, such as 106 for a missing required option, become
        // kExitUsage.
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // Only the subcommand that ran can hold a name from the command line; the others hold their
    // defaults. A default that checkInstanceName() refused would therefore block every subcommand,
    // list included.
    for (const std::string* instance : {&serve.instance, &call.instance, &dump.instance,
                                         &shell.instance, &transact.instance, &ping.instance}) {
        if (!instanceAccepted(*instance)) return kExitUsage;
    }
    if (*manPageCommand) {
        std::ofstream page(manPageOutput);
        page << manPage(app, versionText());
        // Closing flushes the buffer, so the test that follows also catches a write that failed
        // only then. A file that could not be opened fails it as well.
        page.close();
        if (!page) {
            std::cerr << "quenvar: cannot write " << manPageOutput << "\n";
            return kExitUnavailable;
        }
        return kExitOk;
    }
    if (*completeCommand) {
        for (const std::string& candidate : completeCommandLine(app, completionWords)) {
            std::cout << candidate << "\n";
        }
        return kExitOk;
    }
    if (*serveCommand) return runServe(serve);
    if (*callCommand) return runCall(call);
    if (*listCommand) return runList(list);
    if (*dumpCommand) {
        // runDump() and runShell() receive just the three connection values, with the name already
        // completed; the run functions that take a whole options struct get the name as typed.
        return runDump({dump.socket, instanceName(dump.instance), dump.waitSeconds});
    }
    if (*shellCommand) {
        return runShell({shell.socket, instanceName(shell.instance), shell.waitSeconds},
                        shell.arguments);
    }
    if (*servicesCommand) return runServices(servicesJson);
    if (*describeCommand) return runDescribe(describeName, describeJson);
    if (*transactCommand) return runTransact(transact);
    if (*pingCommand) return runPing(ping);
    // Linux resolves this link to the executable now running, so it names this very build whatever
    // argv[0], PATH or the working directory say.
    if (*demoCommand) return runDemo("/proc/self/exe");
    // Not reached while require_subcommand(1) holds and each subcommand has its test above; one
    // added without a test would end here as a usage error.
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: from here on, a socket or file that is opened cannot land on descriptor 0,
    // 1 or 2.
    occupyStandardDescriptors();
    return finishOutput(runTool(argc, argv));
}
