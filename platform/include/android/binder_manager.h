/*
 * The service manager: services publish their binder under an instance name, clients look it up.
 *
 * An instance name is an interface descriptor, a slash and an instance, e.g.
 * "vendor.zarvo.hardware.quenvar.IDisplay/default". On the host the service manager is a
 * registry of service sockets in a per-user directory and needs no daemon; where it lives, which
 * names it takes and what differs from a device are in docs/host-platform.md.
 */
#pragma once

#include <stdbool.h>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes binder under instance. EX_NONE on success; EX_ILLEGAL_ARGUMENT for a null binder or
 * a name the registry does not take; EX_ILLEGAL_STATE when a live service of another process
 * holds the name or the service cannot be published; EX_SECURITY when the registry directory is
 * another user's or open to others. A refused registration creates nothing. */
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

/* The service registered under instance, as a strong reference the caller owns, or null at once
 * when none is running. In the process that registered it, the very binder it registered. */
AIBinder* AServiceManager_checkService(const char* instance);

/* checkService, waiting a few seconds for the service to register. */
__attribute__((deprecated("waits a few seconds: use AServiceManager_waitForService or "
                          "AServiceManager_checkService")))
AIBinder* AServiceManager_getService(const char* instance);

/* Publishes a service that a device would stop when it has no clients. STATUS_OK or, for the
 * reasons addService refuses, STATUS_BAD_VALUE (bad argument), STATUS_ALREADY_EXISTS (name held),
 * STATUS_PERMISSION_DENIED (registry not private) or STATUS_INVALID_OPERATION. */
binder_status_t AServiceManager_registerLazyService(AIBinder* binder, const char* instance);

/* The service registered under instance, waiting for as long as it takes it to register; null
 * only for a name the registry does not take. A declared lazy instance that is not running is
 * started first (see AServiceManager_isDeclared). */
AIBinder* AServiceManager_waitForService(const char* instance);

/* Called for each registration of an instance; registered is valid during the call only (take a
 * strong reference to keep it). */
typedef void (*AServiceManager_onRegister)(const char* instance, AIBinder* registered,
                                           void* cookie);

typedef struct AServiceManager_NotificationRegistration AServiceManager_NotificationRegistration;

/* Calls onRegister, on a thread of its own, for the service registered under instance now, if
 * any, and for every later registration of it (a restarted service included). Null for a null
 * callback or a name the registry does not take. */
AServiceManager_NotificationRegistration* AServiceManager_registerForServiceNotifications(
        const char* instance, AServiceManager_onRegister onRegister, void* cookie);

/* Ends the notifications: once it returns, onRegister is not called again (unless it is called
 * from onRegister itself, which is allowed). Null is accepted. */
void AServiceManager_NotificationRegistration_delete(
        AServiceManager_NotificationRegistration* notification);

/* Whether instance is listed in the registry's manifest of declared instances. */
bool AServiceManager_isDeclared(const char* instance);

/* Calls callback with each declared instance of interface (a descriptor), given as the part of
 * its name after the slash, e.g. "default". */
void AServiceManager_forEachDeclaredInstance(const char* interface, void* context,
                                             void (*callback)(const char*, void*));

#ifdef __cplusplus
}
#endif
