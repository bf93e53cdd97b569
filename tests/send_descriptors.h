// Shared by the tests and fuzzers that play a peer of the socket transport: sending bytes with
// descriptors attached, as a peer (well-behaved or not) would.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenvar_test {

// Sends size bytes with `copies` copies of descriptor on their first byte (none for 0), adding
// flags to MSG_NOSIGNAL. Returns what sendmsg returns, retried on EINTR.
inline ssize_t sendWithDescriptors(int socket, const uint8_t* data, size_t size, int descriptor,
                                   int copies, int flags = 0) {
    iovec iov{const_cast<uint8_t*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (copies > 0) {
        const auto count = static_cast<size_t>(copies);
        control.assign(CMSG_SPACE(sizeof(int) * count), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &descriptor, sizeof(int));
        }
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace quenvar_test
