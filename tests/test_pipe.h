// A pipe for the tests that hand descriptors to a service, in this process or another: the test
// keeps the read end and passes the write end (or the other way round), and reads what came.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace quenvar_test {

struct Pipe {
    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) close(read);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeWrite() {
        if (write >= 0) close(write);
        write = -1;
    }
    // Everything until every writer, in every process, has closed its end ("<no end>" appended
    // when one is still open after a long wait).
    std::string drain() {
        closeWrite();
        std::string got;
        for (;;) {
            pollfd p{read, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return got + "<no end>";
            char buffer[256];
            const ssize_t n = ::read(read, buffer, sizeof(buffer));
            if (n <= 0) return got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    // The bytes that arrive within a short wait, up to n.
    std::string take(size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{read, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            char c;
            if (::read(read, &c, 1) != 1) break;
            got += c;
        }
        return got;
    }
    // True once every copy of the write end, in every process, is closed.
    bool writersGone() {
        pollfd p{read, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return false;
        char c;
        return ::read(read, &c, 1) == 0;
    }

    int read = -1;
    int write = -1;
};

}  // namespace quenvar_test
