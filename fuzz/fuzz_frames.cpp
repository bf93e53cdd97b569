// Arbitrary bytes as what arrives on a connection of the socket transport, with a few descriptors.
//
// Input: [control] [bytes...]. Control bits 0-2: descriptors sent with the first byte (up to 7,
// more than a connection may queue). Bits 3-4: the bytes arrive all at once or in pieces of 1,
// 7 or 61 bytes, read in between. Bit 5: a client's blocking reads instead of a server's
// non-blocking ones. Bit 6: a 64-byte transaction limit instead of the default. Bit 7: instead of
// a bare channel, a real server in this process gets a greeting and then the bytes, and turns
// the frames it accepts into parcels, binders and reference counts.
//
// Every frame handed out must agree with its header and stay inside what arrived, a frame's
// descriptor must be open, and every descriptor that arrived must be closed once the connection
// is gone; a server must end the connection once the peer has stopped writing.
#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <hostbinder/transport.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/send_descriptors.h"
#include "transport_channel.h"

namespace wire = ::hostbinder::transport;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_frames: %s\n", what);
        std::abort();
    }
}

// A pipe whose write end is the descriptor sent: end of file on the read end once every copy of
// it is closed.
struct Probe {
    int read = -1, write = -1;
    Probe() {
        int fds[2];
        check(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0, "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Probe() {
        ::close(read);
        if (write >= 0) ::close(write);
    }
    bool everyCopyClosed() const {
        // The last copy may be closed by a server thread that is just finishing.
        for (int i = 0; i < 2000; ++i) {
            char c;
            if (::read(read, &c, 1) == 0) return true;
            ::usleep(1000);
        }
        return false;
    }
};

// Sends the bytes, the first piece carrying fds copies of descriptor; with wait false it sends
// what the socket takes now and returns how much that was.
size_t sendSome(int socket, const uint8_t* data, size_t size, int descriptor, int fds, bool wait) {
    const ssize_t sent = quenvar_test::sendWithDescriptors(socket, data, size, descriptor, fds,
                                                           wait ? 0 : MSG_DONTWAIT);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// What a caller does with a frame: reads all of it and closes its descriptor.
void consume(const wire::Frame& frame, uint32_t maxData) {
    const wire::FrameHeader& h = frame.header;
    check(frame.body.size() == h.length, "body and length disagree");
    check(frame.data().size() == h.dataSize, "data and data size disagree");
    check(frame.objectBytes().size() ==
                  static_cast<size_t>(h.objectCount) * sizeof(wire::WireObject),
          "object table and object count disagree");
    check(frame.data().data() == frame.body.data(), "data does not start the body");
    check(h.reserved == 0, "a frame with a reserved half-word");
    check(h.kind >= 1 && h.kind <= 7, "a frame of an unknown kind");
    check(h.dataSize <= maxData || h.length <= wire::kMaxControlBody, "a frame over the limit");
    check(h.objectCount <= wire::kMaxObjects, "too many objects");
    const bool dump = h.kind == static_cast<uint16_t>(wire::FrameKind::Dump);
    check(!dump || frame.fds.size() == 1, "a Dump without its one descriptor");
    check(frame.fds.size() <= wire::kMaxFrameDescriptors, "more descriptors than a frame carries");
    check(frame.binderCount <= h.objectCount, "more binders than object entries");
    volatile uint8_t sum = 0;
    for (uint8_t byte : frame.body) sum = static_cast<uint8_t>(sum + byte);
    size_t named = 0;
    for (uint32_t i = 0; i < h.objectCount; ++i) {
        wire::WireObject object = frame.object(i);
        const bool descriptor = object.kind == static_cast<uint32_t>(wire::ObjectKind::Descriptor);
        check(descriptor == (i >= frame.binderCount), "binder and descriptor entries interleaved");
        if (descriptor) {
            check(object.id == named, "descriptor entries out of order");
            ++named;
        }
        sum = static_cast<uint8_t>(sum + object.kind + object.id);
    }
    check(dump || named == frame.fds.size(), "descriptors that do not match the object table");
    for (int fd : frame.fds.view()) {
        check(::fcntl(fd, F_GETFD) >= 0, "a frame's descriptor is not open");
    }
    // The frame closes what it still holds.
}

void runChannel(const uint8_t* data, size_t size, int fds, size_t piece, bool blocking,
                uint32_t maxData) {
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    if (!blocking) ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    Probe probe;
    {
        wire::SocketChannel channel(pair[1], maxData);
        bool ended = false;
        // Takes every frame that has arrived; false once the connection is finished.
        auto drain = [&] {
            for (;;) {
                wire::Frame frame;
                wire::ReceiveResult result;
                if (blocking) {
                    result = channel.receive(&frame, 0);
                    // A blocking reader times out where nothing more has come yet.
                    if (result == wire::ReceiveResult::Ended && !ended) {
                        pollfd p{pair[1], POLLIN, 0};
                        if (::poll(&p, 1, 0) == 0) return true;
                    }
                } else {
                    channel.noteReadable();
                    result = channel.receiveAvailable(&frame);
                }
                if (result == wire::ReceiveResult::Frame) {
                    consume(frame, maxData);
                    continue;
                }
                return result == wire::ReceiveResult::Partial;
            }
        };
        size_t at = 0;
        bool open = true;
        while (open && at < size) {
            const size_t want = piece == 0 ? size - at : std::min(piece, size - at);
            const size_t sent =
                    sendSome(pair[0], data + at, want, probe.write, at == 0 ? fds : 0, false);
            if (at == 0 && sent == 0 && fds > 0) break;  // the descriptors did not go
            at += sent;
            open = drain();
        }
        ::close(pair[0]);
        ended = true;
        // The peer is gone: what is left ends the connection, after any whole frames.
        if (open) {
            for (;;) {
                wire::Frame frame;
                wire::ReceiveResult result = channel.receive(&frame, 1000);
                if (result != wire::ReceiveResult::Frame) break;
                consume(frame, maxData);
            }
        }
    }
    ::close(probe.write);
    probe.write = -1;
    check(probe.everyCopyClosed(), "a descriptor that arrived was left open");
}

// --- a real server -----------------------------------------------------------------------------

binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in, AParcel* out) {
    // Reads what a typical operation would: an int32 and a binder, and sends the binder back.
    int32_t value = 0;
    AIBinder* binder = nullptr;
    if (code == 2) {
        if (AParcel_readInt32(in, &value) != STATUS_OK) return STATUS_BAD_VALUE;
        binder_status_t status = AParcel_readStrongBinder(in, &binder);
        if (status != STATUS_OK) return status;
        status = AParcel_writeStrongBinder(out, binder);
        if (binder != nullptr) AIBinder_decStrong(binder);
        return status;
    }
    return STATUS_OK;
}

struct Server {
    std::string path;
    // Serves until the process ends.
    ABinderHost_Server* server = nullptr;
    Server() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fzfr-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        path = pattern + "/s";
        AIBinder_Class* clazz = AIBinder_Class_define(
                "fuzz.frames.Root", [](void* args) { return args; }, [](void*) {}, onTransact);
        AIBinder* root = AIBinder_new(clazz, nullptr);
        check(ABinderHost_serve(path.c_str(), root, nullptr, &server) == STATUS_OK, "serve");
        AIBinder_decStrong(root);
    }
};

std::vector<uint8_t> hello() {
    struct {
        uint32_t magic = 0x50545651, version = 1, role = 1, maxTransactionSize = 0;
        uint64_t sessionId = 0;
        uint8_t token[16] = {};
    } body;
    wire::FrameHeader header{};
    header.length = header.dataSize = sizeof(body);
    header.kind = static_cast<uint16_t>(wire::FrameKind::Hello);
    std::vector<uint8_t> bytes(sizeof(header) + sizeof(body));
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &body, sizeof(body));
    return bytes;
}

void runServer(const uint8_t* data, size_t size, int fds) {
    static Server server;
    static const std::vector<uint8_t> greeting = hello();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, server.path.c_str(), server.path.size());
    check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
    Probe probe;
    // The answers are read as they come, so that a server writing to this peer never blocks.
    std::vector<uint8_t> message(greeting);
    message.insert(message.end(), data, data + size);
    size_t at = 0;
    bool first = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool closed = false;
    char buffer[4096];
    while (!closed) {
        check(std::chrono::steady_clock::now() < deadline,
              "the server kept a connection whose peer stopped writing");
        if (at < message.size()) {
            // The descriptors go with the first byte after the greeting.
            if (first && fds > 0) {
                const size_t sent = sendSome(fd, message.data(), greeting.size(), -1, 0, true);
                at = sent;
                if (sent == greeting.size() && size > 0) {
                    at += sendSome(fd, data, 1, probe.write, fds, true);
                }
            } else {
                at += sendSome(fd, message.data() + at, message.size() - at, -1, 0, false);
            }
            if (first || at >= message.size()) {
                first = false;
                if (at >= message.size() || size == 0) {
                    at = message.size();
                    ::shutdown(fd, SHUT_WR);
                }
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, at < message.size() ? 1 : 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) closed = true;
        // A server that ended the connection early stops taking bytes.
        if (closed) at = message.size();
    }
    ::close(fd);
    ::close(probe.write);
    probe.write = -1;
    check(probe.everyCopyClosed(), "the server kept a descriptor that arrived");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    // A few descriptors, a frame's maximum and one more.
    static constexpr int kFds[] = {0, 1, 2, 3, 5, 8, 64, 65};
    const int fds = kFds[control & 7];
    static constexpr size_t kPieces[] = {0, 1, 7, 61};
    if (control & 0x80) {
        runServer(data, size, fds);
        return 0;
    }
    runChannel(data, size, fds, kPieces[(control >> 3) & 3], (control & 0x20) != 0,
               (control & 0x40) ? 64 : ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE);
    return 0;
}
