/*
 * The process's binder thread pool: the threads that run the incoming transactions of every
 * binder this process serves, whichever client they come from and whichever of its connections
 * brings them.
 *
 * At most the pool's maximum of pool threads, plus the threads that joined the pool, run
 * transactions at once. A service that is not thread-safe sets the maximum to 0 and joins the
 * pool on its main thread: every transaction then runs there, one at a time. One built around
 * its own event loop polls instead. A call this process makes while it serves a call of the same
 * peer (a service calling back the client that is calling it) runs on the thread that waits in
 * the outer call, pool or not.
 *
 * On the host, a process that serves a binder without any thread that could run its
 * transactions (no pool started, nobody joined, no polling), which on a device would leave its
 * callers waiting for ever, has them run after a short delay on a stand-in thread that logs a
 * warning naming the binder's descriptor.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the pool's threads (one at first, more as calls need them, up to the maximum). Later
 * calls do nothing. */
void ABinderProcess_startThreadPool(void);

/* Sets the most pool threads that run transactions at once, not counting threads that joined;
 * 15 when never set. False, changing nothing, once the pool has started. */
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);

/* Whether ABinderProcess_startThreadPool has been called. */
bool ABinderProcess_isThreadPoolStarted(void);

/* The calling thread joins the pool and runs transactions until the process ends; it does not
 * return. */
void ABinderProcess_joinThreadPool(void);

/* Makes the calling thread's event loop a runner of the pool: *fd receives a descriptor, owned by
 * the process and not to be closed, that is readable while a transaction waits. STATUS_OK, or
 * STATUS_UNEXPECTED_NULL for a null fd. */
binder_status_t ABinderProcess_setupPolling(int* fd);

/* Runs, on the calling thread, what waits on the polling descriptor now; it returns without
 * waiting for more. STATUS_OK. */
binder_status_t ABinderProcess_handlePolledCommands(void);

#ifdef __cplusplus
}
#endif
