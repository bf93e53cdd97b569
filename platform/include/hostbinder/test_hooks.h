/*
 * Host-only test hooks of the host binder platform. A device platform has none of these; code
 * that must also build for a device uses them only in tests.
 */
#pragma once

#include <stdint.h>

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes every later write to the parcel that would take its data past limit bytes fail with
 * STATUS_NO_MEMORY, writing nothing. A negative limit removes it. */
void ABinderHost_setParcelWriteLimit(AParcel* parcel, int32_t limit);

/* Objects currently alive in this process, for leak checks in tests. */
int64_t ABinderHost_liveBinderCount(void);
int64_t ABinderHost_liveParcelCount(void);
int64_t ABinderHost_liveStatusCount(void);

/* A binder that looks remote (AIBinder_isRemote is true, it has no user data and no class until
 * AIBinder_associateClass asked for its descriptor) but whose transactions are delivered in this
 * process to target, with the request and reply copied as a transport would copy them. Returns a
 * strong reference; it keeps one on target. */
AIBinder* ABinderHost_newLoopbackRemote(AIBinder* target);

#ifdef __cplusplus
}
#endif
