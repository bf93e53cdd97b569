// A peer of the socket transport written by hand: frames as docs/wire.md lays them out, sent
// over a plain socket, for tests of peers that break the protocol or stop half-way.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "send_descriptors.h"

namespace raw_peer {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The frame layout of docs/wire.md, written out here so that the tests pin it down.
struct RawHeader {
    uint32_t length;
    uint16_t kind;
    uint16_t reserved;
    uint32_t code;
    uint32_t flags;
    uint64_t target;
    uint32_t dataSize;
    uint32_t objectCount;
};
static_assert(sizeof(RawHeader) == 32);
enum : uint16_t { kHello = 1, kWelcome = 2, kTransaction = 3, kReply = 4, kRelease = 5, kDump = 6 };
enum : uint32_t { kNewSession = 1, kCallConnection = 2, kBackConnection = 3 };
constexpr uint32_t kPing = 0x5f504e47;
constexpr uint64_t kRoot = 1;

// Kept out of line: inlined into a caller whose body is a constant empty vector, GCC 12 warns
// (-Warray-bounds) on a copy past the 32-byte header that never happens.
[[gnu::noinline]] inline Bytes frame(uint16_t kind, uint32_t code, uint64_t target, const Bytes& data,
                   uint32_t objectCount = 0, const Bytes& objects = {}) {
    RawHeader header{static_cast<uint32_t>(data.size() + objects.size()),
                     kind,
                     0,
                     code,
                     0,
                     target,
                     static_cast<uint32_t>(data.size()),
                     objectCount};
    Bytes bytes(sizeof(header) + data.size() + objects.size());
    std::memcpy(bytes.data(), &header, sizeof(header));
    uint8_t* body = bytes.data() + sizeof(header);
    if (!data.empty()) std::memcpy(body, data.data(), data.size());
    if (!objects.empty()) std::memcpy(body + data.size(), objects.data(), objects.size());
    return bytes;
}

// Only the header, announcing a body of `length` bytes that never follows.
inline Bytes headerOnly(uint16_t kind, uint32_t length) {
    RawHeader header{length, kind, 0, kPing, 0, kRoot, length, 0};
    Bytes bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

template <typename T>
void append(Bytes* bytes, T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes->insert(bytes->end(), p, p + sizeof(value));
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes prefix(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

struct SessionKey {
    uint64_t id = 0;
    uint8_t token[16] = {};
};

inline Bytes hello(uint32_t role = kNewSession, const SessionKey& key = {}) {
    Bytes body;
    append<uint32_t>(&body, 0x50545651);  // magic
    append<uint32_t>(&body, 1);           // version
    append<uint32_t>(&body, role);
    append<uint32_t>(&body, 0);  // the default limit
    append<uint64_t>(&body, key.id);
    body.insert(body.end(), key.token, key.token + 16);
    return frame(kHello, 0, 0, body);
}

// A request parcel as the probe's user codes expect it: the interface token, then the words.
inline Bytes probeRequest(const std::vector<int32_t>& words) {
    const std::string token = "hostbinder.test.IProbe";
    Bytes data;
    append<int32_t>(&data, static_cast<int32_t>(token.size()));
    data.insert(data.end(), token.begin(), token.end());
    data.resize((data.size() + 1 + 3) / 4 * 4, 0);  // the terminator, then padding to a word
    for (int32_t word : words) append<int32_t>(&data, word);
    return data;
}

inline int rawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendWithFd(int socketFd, const Bytes& bytes, int fd) {
    return quenvar_test::sendWithDescriptors(socketFd, bytes.data(), bytes.size(), fd,
                                             fd >= 0 ? 1 : 0) == static_cast<ssize_t>(bytes.size());
}

inline bool sendAll(int socketFd, const Bytes& bytes) {
    return sendWithFd(socketFd, bytes, -1);
}

// Reads exactly n bytes, waiting at most `wait`.
inline bool readExactly(int fd, uint8_t* out, size_t n, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    size_t got = 0;
    while (got < n) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The next frame's header, with its body read and dropped (or kept in *body).
inline bool readFrame(int fd, RawHeader* header, Bytes* body = nullptr,
                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!readExactly(fd, reinterpret_cast<uint8_t*>(header), sizeof(*header), wait)) return false;
    Bytes bytes(header->length);
    if (!readExactly(fd, bytes.data(), bytes.size(), wait)) return false;
    if (body != nullptr) *body = std::move(bytes);
    return true;
}

// Greets as `role` and reads the Welcome: the session's id and token.
inline bool greet(int fd, uint32_t role, SessionKey* key) {
    if (!sendAll(fd, hello(role, *key))) return false;
    RawHeader header{};
    Bytes body;
    if (!readFrame(fd, &header, &body) || header.kind != kWelcome || body.size() != 48) {
        return false;
    }
    std::memcpy(&key->id, body.data() + 16, sizeof(key->id));
    std::memcpy(key->token, body.data() + 24, sizeof(key->token));
    return true;
}

// True once the peer has closed the connection (whatever it sent before) within `wait`.
inline bool closedByPeer(int fd, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + wait;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

}  // namespace raw_peer
