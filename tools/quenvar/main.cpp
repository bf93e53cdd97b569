// quenvar: serve a simulated display panel, call its operations by hand, show the demo.
#include "argument_files.h"
#include "commands.h"
#include "generic_call.h"
#include "help_pages.h"
#include "shell_completion.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifndef QUENVAR_VERSION
#define QUENVAR_VERSION "unknown"
#endif

using namespace quenvar::tool;

namespace {

constexpr const char* kSocketHelp =
        "Socket of the service (default: $XDG_RUNTIME_DIR/quenvar/display.sock, or "
        "<temporary directory>/quenvar-<uid>/display.sock)";

std::string versionText() {
    return std::string("quenvar ") + QUENVAR_VERSION + " (" +
           ::aidl::vendor::zarvo::hardware::quenvar::IDisplay::descriptor + " version " +
           std::to_string(::aidl::vendor::zarvo::hardware::quenvar::IDisplay::version) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves a simulated display panel and calls the display interface's operations.",
                 "quenvar"};
    app.set_version_flag("--version", versionText(), "Print the version and exit");
    app.require_subcommand(1);
    app.footer("Exit codes: 0 success, 1 the operation answered a non-OK status (or a demo step "
               "failed), 2 bad command line, 3 no service reachable or startable.\n"
               "Run 'quenvar SUBCOMMAND --help' for a subcommand's options.");

    ServeOptions serve;
    CLI::App* serveCommand = app.add_subcommand(
            "serve", "Run the reference display service, a simulated panel, until SIGINT or SIGTERM");
    serveCommand->add_option("--socket", serve.socket, kSocketHelp)->type_name("PATH");
    serveCommand->add_option("--threads", serve.threads, "Binder threads, 1 to 256 (default 4)")
            ->check(CLI::Range(1, 256).description(""))
            ->type_name("N");
    serveCommand
            ->add_option("--disable", serve.disable,
                         "Answer these operations as an older service lacking them "
                         "(STATUS_UNKNOWN_TRANSACTION); names separated by commas, option "
                         "repeatable")
            ->type_name("OP[,OP...]");
    serveCommand->add_flag("--trace", serve.trace, "Print every transaction to stderr");

    CallOptions call;
    CLI::App* callCommand =
            app.add_subcommand("call", "Call one operation through the client proxy and print "
                                       "its status and result");
    callCommand->add_option("--socket", call.socket, kSocketHelp)->type_name("PATH");
    callCommand->add_flag("--json", call.json, "Print the call and its outcome as JSON");
    callCommand->add_flag("--trace", call.trace, "Print every transaction to stderr");
    callCommand
            ->add_option("--args", call.argumentsJson,
                         "All the arguments as a JSON array, or the object --json printed "
                         "(OP may then be left out); @FILE or @- reads it")
            ->type_name("JSON");
    callCommand->add_option("operation", call.operation, "Operation name (see 'quenvar list')")
            ->type_name("OP");
    callCommand->add_option("arguments", call.arguments, "The operation's inputs, in order")
            ->type_name("ARGS...");
    callCommand->footer(argumentSyntaxHelp() + "A negative number is an argument, not an option.\n");

    ListOptions list;
    CLI::App* listCommand =
            app.add_subcommand("list", "List the operations with their codes and signatures");
    listCommand->add_flag("--json", list.json, "As a JSON array");
    listCommand->add_flag("--names", list.names, "Only the names, one per line");

    std::string dumpSocket;
    CLI::App* dumpCommand = app.add_subcommand("dump", "Print the service's dump (its state)");
    dumpCommand->add_option("--socket", dumpSocket, kSocketHelp)->type_name("PATH");

    TransactOptions transact;
    transact.descriptor = ::aidl::vendor::zarvo::hardware::quenvar::IDisplay::descriptor;
    CLI::App* transactCommand = app.add_subcommand(
            "transact", "Send one transaction built from typed items to any code of the service "
                        "and print the reply as far as it decodes");
    transactCommand->add_option("--socket", transact.socket, kSocketHelp)->type_name("PATH");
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
    pingCommand->add_option("--socket", ping.socket, kSocketHelp)->type_name("PATH");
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
    CLI::App* manPageCommand =
            app.add_subcommand("man-page", "Write the manual page generated from this help")
                    ->group("");
    manPageCommand->add_option("--output", manPageOutput, "The page's file")->required();

    // Hidden: what the shells' completion scripts ask for.
    std::vector<std::string> completionWords;
    CLI::App* completeCommand =
            app.add_subcommand("complete", "Print the completions of the words given")->group("");
    completeCommand->add_option("words", completionWords, "The words after the program's name");

    std::vector<std::string> words(argv, argv + argc);
    keepJsonArraysWhole(words);
    std::vector<char*> wordPointers;
    for (std::string& word : words) wordPointers.push_back(word.data());
    try {
        app.parse(argc, wordPointers.data());
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (*manPageCommand) {
        std::ofstream page(manPageOutput);
        page << manPage(app, versionText());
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
    if (*dumpCommand) return runDump(dumpSocket);
    if (*transactCommand) return runTransact(transact);
    if (*pingCommand) return runPing(ping);
    if (*demoCommand) return runDemo("/proc/self/exe");
    return kExitUsage;
}
