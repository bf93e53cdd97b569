#include "transport_client.h"

#include <cerrno>
#include <cstring>

#include "transport_greeting.h"
#include "transport_session.h"
#include "transport_socket.h"

namespace hostbinder::transport {

// --- client ----------------------------------------------------------------------------------

binder_status_t connectSession(const char* path, uint32_t maxData, AIBinder** binder) {
    const PeerTimeouts timeouts = PeerTimeouts::fromEnvironment();
    int fd = connectTo(path);
    if (fd < 0) return fd == -EACCES ? STATUS_PERMISSION_DENIED : STATUS_NAME_NOT_FOUND;
    auto first = std::make_shared<Connection>(fd, maxData, 0);
    if (!peerCredentials(fd, &first->uid, &first->pid)) return STATUS_UNKNOWN_ERROR;
    HelloBody hello{kMagic, kVersion, static_cast<uint32_t>(HelloRole::NewSession), maxData, 0, {}};
    if (!sendControl(*first, FrameKind::Hello, &hello, sizeof(hello))) return STATUS_DEAD_OBJECT;
    Frame frame;
    if (receiveGreeting(first->channel, &frame, timeouts.handshakeMs) != ReceiveResult::Frame ||
        frame.header.kind != static_cast<uint16_t>(FrameKind::Welcome) ||
        frame.data.size() != sizeof(WelcomeBody)) {
        return STATUS_DEAD_OBJECT;
    }
    WelcomeBody welcome;
    std::memcpy(&welcome, frame.data.data(), sizeof(welcome));
    if (welcome.magic != kMagic || welcome.version != kVersion || welcome.sessionId == 0 ||
        welcome.maxTransactionSize == 0) {
        return STATUS_BAD_VALUE;
    }
    auto session = std::make_shared<Session>(Session::Role::Client, welcome.sessionId, first->uid,
                                             first->pid, maxData,
                                             std::min(maxData, welcome.maxTransactionSize));
    session->setToken(welcome.token);
    session->setClientPath(path, timeouts.handshakeMs);
    session->addConnection(first, true);
    AIBinder* root = session->importRoot(welcome.rootId);
    if (root == nullptr) return STATUS_NO_MEMORY;
    std::shared_ptr<Connection> back = [&] {
        int backFd = connectTo(path);
        if (backFd < 0) return std::shared_ptr<Connection>();
        auto connection = std::make_shared<Connection>(backFd, maxData, 0);
        HelloBody backHello{
                kMagic,  kVersion,          static_cast<uint32_t>(HelloRole::BackConnection),
                maxData, welcome.sessionId, {}};
        std::memcpy(backHello.token, welcome.token, sizeof(backHello.token));
        Frame answer;
        if (!sendControl(*connection, FrameKind::Hello, &backHello, sizeof(backHello)) ||
            receiveGreeting(connection->channel, &answer, timeouts.handshakeMs) !=
                    ReceiveResult::Frame ||
            answer.header.kind != static_cast<uint16_t>(FrameKind::Welcome)) {
            return std::shared_ptr<Connection>();
        }
        return connection;
    }();
    if (back == nullptr) {
        root->decStrong();
        return STATUS_DEAD_OBJECT;
    }
    session->startBackThread(std::move(back));
    *binder = root;
    return STATUS_OK;
}

}  // namespace hostbinder::transport
