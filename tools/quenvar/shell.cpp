// quenvar shell: one shell command on the service, with this process's own standard
// descriptors, as a device's `cmd` runs one.
#include "commands.h"
#include "service_lookup.h"
#include "transaction_relay.h"

#include <fcntl.h>
#include <hostbinder/shell_command.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quenvar::tool {

int runShell(const ServiceTarget& target, const std::vector<std::string>& arguments) {
    // The command writes into this process's standard output; one that was closed at start is
    // /dev/null opened read-only (see main), never a descriptor of this process's own.
    const int mode = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) {
        std::cerr << "quenvar: standard output is closed: nowhere for the command's output to go\n";
        return kExitOutput;
    }
    // Any service answers shell commands of its own, whatever its interface.
    Connection connection = connectService(target, {}, ServiceCheck::kAnyInterface);
    if (connection.binder.get() == nullptr) {
        std::cerr << "quenvar: " << connection.error << "\n";
        return kExitUnavailable;
    }
    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::cout.flush();
    std::fflush(stdout);
    binder_status_t commandStatus = STATUS_OK;
    const binder_status_t status = ABinderHost_shellCommand(
            connection.binder.get(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, argv.data(),
            static_cast<uint32_t>(argv.size()), &commandStatus);
    if (status == STATUS_UNKNOWN_TRANSACTION) {
        std::cerr << "quenvar: " << targetDescription(target)
                  << " takes no shell commands (STATUS_UNKNOWN_TRANSACTION)\n";
        return kExitFailedStatus;
    }
    if (status == STATUS_TIMED_OUT) {
        std::cerr << "quenvar: shell command failed: its output did not all reach this process's "
                     "standard output or error (STATUS_TIMED_OUT)\n";
        return kExitFailedStatus;
    }
    if (status != STATUS_OK) {
        std::cerr << "quenvar: shell command failed: " << statusName(status) << "\n";
        return kExitFailedStatus;
    }
    if (commandStatus != STATUS_OK) {
        std::cerr << "quenvar: the command answered " << statusName(commandStatus) << "\n";
        return kExitFailedStatus;
    }
    return kExitOk;
}

}  // namespace quenvar::tool
