// The socket transport: sessions, the server's binder threads and the client's connection pool.
//
// A client's ABinderHost_connect opens a session with the server. The session owns the binder
// references that cross it in both directions and every connection of that client:
//  - call connections, pooled by the client: a thread takes an idle one for each call (or opens
//    one more when all are busy), so concurrent calls never queue behind each other; the server
//    watches them with epoll and its binder threads read only whole frames from them;
//  - one back connection, on which the server calls binders of the client outside any call of
//    that client; the client's binder thread pool serves it.
// Every incoming transaction of the process, on a server's call connections and on a client's
// back connection alike, runs on the process's one binder thread pool.
// A thread that runs an incoming two-way transaction and calls the peer that sent it uses the
// connection the transaction came on: the peer's thread waits there and runs the nested call.
// The session ends as a whole when any of its connections ends.
//
// The transport's files, each named after its concept:
//  - transport.cpp             the C functions of hostbinder/transport.h
//  - thread_pool.*             the process's binder thread pool: the one epoll set of ready
//                              connections, its threads, joined threads and polling
//  - transport_server.*        the listening socket, the greeter thread, the registry of
//                              sessions, the greeted connections it hands to the pool
//  - transport_client.*        a new session's handshake: first connection, back connection
//  - transport_session.*       the session: binder objects and reference counts, its end, the
//                              frames it runs (transactions, dumps, releases)
//  - transport_calls.cpp       outgoing calls and the connection each takes (the client's pool,
//                              the server's back connection, the connection of an outer call)
//  - transport_connection.h    one connection: its channel, credentials and held binders
//  - transport_greeting.*      Hello and Welcome
//  - transport_limits.h        the time limits on a peer and their host-only setting
//  - transport_socket.*        Unix socket addresses, connecting, credentials, SIGPIPE
//  - transport_channel.*       the byte path: one frame out, one frame in, over a socket and,
//                              once agreed, the shared mailboxes beside it
//  - transport_channel_mailboxes.cpp  the channel's side of the mailboxes: the Region, and
//                              receiving in sequence from either carrier
//  - transport_shm.*           the shared mailboxes: the region, its checks, the mailbox
//                              reader and writer, wake-ups and spinning
//  - transport_dump_relay.*    a server's dump passed on to the peer's descriptor without
//                              blocking on it
#include "hostbinder/transport.h"

#include <memory>

#include "guard.h"
#include "thread_pool.h"
#include "transport_client.h"
#include "transport_server.h"
#include "transport_socket.h"

struct ABinderHost_Server {
    std::shared_ptr<hostbinder::transport::ServerCore> core;
};

namespace hostbinder::transport {

binder_status_t serve(const char* path, AIBinder* root, const ABinderHost_ServerOptions* options,
                      ABinderHost_Server** server) {
    if (path == nullptr || root == nullptr || server == nullptr) return STATUS_UNEXPECTED_NULL;
    *server = nullptr;
    if (!hostbinder::transport::fitsSocketPath(path)) return STATUS_BAD_VALUE;
    return hostbinder::guardStatus([&]() -> binder_status_t {
        auto core = std::make_shared<hostbinder::transport::ServerCore>();
        binder_status_t status = core->start(path, root, options);
        if (status != STATUS_OK) return status;
        *server = new ABinderHost_Server{std::move(core)};
        return STATUS_OK;
    });
}

binder_status_t connect(const char* path, const ABinderHost_ConnectOptions* options,
                        AIBinder** binder) {
    if (path == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    *binder = nullptr;
    if (!hostbinder::transport::fitsSocketPath(path)) return STATUS_BAD_VALUE;
    uint32_t maxData = ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE;
    if (options != nullptr) {
        if (options->maxTransactionSize < 0) return STATUS_BAD_VALUE;
        if (options->maxTransactionSize != 0) {
            maxData = static_cast<uint32_t>(options->maxTransactionSize);
        }
    }
    return hostbinder::guardStatus(
            [&] { return hostbinder::transport::connectSession(path, maxData, binder); });
}

}  // namespace hostbinder::transport

extern "C" {

binder_status_t ABinderHost_serve(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* options,
                                  ABinderHost_Server** server) {
    const binder_status_t status = hostbinder::transport::serve(path, root, options, server);
    if (status == STATUS_OK) {
        hostbinder::transport::ThreadPool::instance().startWith(
                options == nullptr ? 0 : options->threads);
    }
    return status;
}

binder_status_t ABinderHost_connectWithOptions(const char* path,
                                               const ABinderHost_ConnectOptions* options,
                                               AIBinder** binder) {
    const binder_status_t status = hostbinder::transport::connect(path, options, binder);
    if (status == STATUS_OK) hostbinder::transport::ThreadPool::instance().start();
    return status;
}

void ABinderHost_Server_shutdown(ABinderHost_Server* server) {
    if (server == nullptr) return;
    try {
        server->core->stop();
    } catch (...) {
    }
    delete server;
}

binder_status_t ABinderHost_connect(const char* path, AIBinder** binder) {
    return ABinderHost_connectWithOptions(path, nullptr, binder);
}

}  // extern "C"
