/*
 * Host-only: running a shell command on a binder, the way a device's shell reaches a service's
 * command handler (AIBinder_Class_setHandleShellCommand). A device's NDK gives a client no call
 * for it; on the host a tool asks with this one. The binder may be local or remote and needs no
 * interface class.
 */
#pragma once

#include <stdint.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the command argv[0..argc) on binder's class hook with in, out and err as its standard
 * descriptors: the hook reads and writes them (across processes, duplicates of them) while the
 * call lasts, and they stay the caller's. On STATUS_OK, *commandStatus is what the hook returned.
 * Otherwise the command did not run or its answer was lost, and *commandStatus is untouched:
 * STATUS_UNKNOWN_TRANSACTION when the binder's class has no hook, STATUS_BAD_VALUE for a negative
 * descriptor, a null argument or more than INT32_MAX of them, STATUS_UNEXPECTED_NULL for a null
 * binder or commandStatus, STATUS_TIMED_OUT when a service in another process wrote output that
 * out or err did not take in time (the peer time limit of hostbinder/transport.h), and the
 * transport's status (STATUS_DEAD_OBJECT, ...) when the call itself failed. */
binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err,
                                         const char* const* argv, uint32_t argc,
                                         binder_status_t* commandStatus);

#ifdef __cplusplus
}
#endif
