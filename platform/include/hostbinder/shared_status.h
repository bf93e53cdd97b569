/*
 * Host only: the platform's one OK status. Every OK status the host platform hands out
 * (AStatus_newOk, AStatus_fromStatus(STATUS_OK), an OK status header read from a reply) is this
 * object, and AStatus_delete leaves it alone. The host's ndk::ScopedAStatus makes, tests and drops
 * it inline through this pointer, so that a successful call pays no call into the platform for
 * its status. A device has no such symbol: nothing but the host's own headers names it.
 */
#pragma once

#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

extern AStatus* const ABinderHost_okStatus;

#ifdef __cplusplus
}
#endif
