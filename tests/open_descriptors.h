// The process's open descriptors, for the tests and fuzzers that hold a run to its baseline:
// whatever a case received or made must be closed by its end.
#pragma once

#include <dirent.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quenvar_test {

inline int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
        --count;  // the listing's own
    }
    return count;
}

// What each open descriptor is, one "N -> target" a line: for the message of a failed count.
inline std::string describeOpenDescriptors() {
    std::string text;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
            text += std::string(entry->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
        }
        ::closedir(dir);
    }
    return text;
}

// Whether the count comes back to baseline within the time: a session's connections are closed by
// the threads that see their peer go, a moment after the call that let go of them returns.
inline bool descriptorsBackTo(int baseline,
                              std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (openDescriptors() != baseline) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quenvar_test
