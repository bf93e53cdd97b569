// The other process of the registry tests.
//
//   registry_helper serve INSTANCE [--on-go] [--stay] [--pid-file PATH]
//       registers an echo service and prints "registered <exception code>"; with --on-go it first
//       reads one byte from descriptor 3. Then it lives until standard input ends, or for ever
//       with --stay.
//   registry_helper check INSTANCE
//       prints the pid behind checkService of INSTANCE, or -1.
#include <android/binder_manager.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "echo_service.h"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    const char* instance = argv[2];
    if (mode == "check") {
        AIBinder* binder = AServiceManager_checkService(instance);
        std::printf("%d\n", registry_test::pidBehind(binder));
        AIBinder_decStrong(binder);
        return 0;
    }
    if (mode != "serve") return 64;
    bool onGo = false, stay = false;
    const char* pidFile = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--on-go") == 0) onGo = true;
        if (std::strcmp(argv[i], "--stay") == 0) stay = true;
        if (std::strcmp(argv[i], "--pid-file") == 0 && i + 1 < argc) pidFile = argv[++i];
    }
    char go = 0;
    if (onGo && ::read(3, &go, 1) != 1) return 65;
    AIBinder* echo = registry_test::newEcho();
    const binder_exception_t added = AServiceManager_addService(echo, instance);
    if (pidFile != nullptr) {
        const std::string temporary = std::string(pidFile) + ".new";
        if (FILE* file = std::fopen(temporary.c_str(), "w")) {
            std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
            std::fclose(file);
            std::rename(temporary.c_str(), pidFile);
        }
    }
    std::printf("registered %d\n", static_cast<int>(added));
    std::fflush(stdout);
    if (stay) {
        while (true) ::pause();
    }
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
