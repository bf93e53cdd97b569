// Writing a whole text to a descriptor that may take it in pieces, as the dumps do.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quenvar::tool {

inline bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace quenvar::tool
