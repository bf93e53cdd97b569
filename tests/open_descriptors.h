// The process's open descriptors, for the tests and fuzzers that hold a run to its baseline:
// whatever a case received or made must be closed by its end.
#pragma once

#include <dirent.h>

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

}  // namespace quenvar_test
