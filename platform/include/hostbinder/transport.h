/*
 * Host-only: the cross-process transport of the host binder platform, over Unix domain sockets.
 * A device platform reaches services through its own service manager instead.
 *
 * A server publishes one root binder at a socket path and runs incoming transactions on a pool of
 * binder threads. A client connects to the path and gets a remote binder for that root; binders
 * passed inside parcels cross in both directions and are reference-counted across the connection.
 * When the peer goes away, pending and later calls fail with STATUS_DEAD_OBJECT and death
 * recipients fire.
 *
 * A server bounds what one client can hold: a connection must greet within 3 s, a frame may not
 * stall for 5 s, and a client must take each frame the server writes (or each part of a dump)
 * within 5 s, or its session ends (a dump fails with STATUS_TIMED_OUT instead). The environment
 * variable ABINDERHOST_PEER_TIMEOUT_MS, read when a server starts or a client connects, replaces
 * these times and the client's 10 s handshake limit, for tests. Calls have no timeout.
 */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest transaction (request or reply data) either side accepts: 1 MiB. */
#define ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE (1024 * 1024)
#define ABINDERHOST_DEFAULT_THREADS 4
#define ABINDERHOST_DEFAULT_SOCKET_MODE 0600

typedef struct ABinderHost_ServerOptions {
    /* Binder threads that run incoming transactions; 0 means ABINDERHOST_DEFAULT_THREADS. */
    uint32_t threads;
    /* Permission bits of the socket file; 0 means ABINDERHOST_DEFAULT_SOCKET_MODE. */
    mode_t socketMode;
    /* 0 means ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE. */
    int32_t maxTransactionSize;
} ABinderHost_ServerOptions;

typedef struct ABinderHost_Server ABinderHost_Server;

/* Starts serving root at path and returns at once; the server holds a strong reference to root.
 * Fails with STATUS_ALREADY_EXISTS when a live server listens at path (a stale socket file is
 * replaced), STATUS_BAD_VALUE for a path that does not fit a socket address. options may be
 * null. */
binder_status_t ABinderHost_serve(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* options,
                                  ABinderHost_Server** server);

/* Stops accepting, ends every connection, waits for running transactions, removes the socket
 * file and releases the root. Null is accepted. */
void ABinderHost_Server_shutdown(ABinderHost_Server* server);

/* Connects to the server at path: *binder receives a strong reference to a remote binder for its
 * root. STATUS_NAME_NOT_FOUND when nobody listens there. */
binder_status_t ABinderHost_connect(const char* path, AIBinder** binder);

typedef struct ABinderHost_ConnectOptions {
    /* Largest transaction this client accepts; 0 means ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE.
     * A transaction larger than this or than the server's limit fails with
     * STATUS_FAILED_TRANSACTION before anything is sent. */
    int32_t maxTransactionSize;
} ABinderHost_ConnectOptions;

/* ABinderHost_connect with options; null options means the defaults. */
binder_status_t ABinderHost_connectWithOptions(const char* path,
                                               const ABinderHost_ConnectOptions* options,
                                               AIBinder** binder);

#ifdef __cplusplus
}
#endif
