/*
 * Binders and binder classes.
 *
 * A local binder belongs to a class (a descriptor plus hooks) and carries the user data that the
 * class's create hook returned; its transactions run the class's transaction hook. A remote binder
 * stands for a binder in another process; it gets a class through AIBinder_associateClass once the
 * remote side has confirmed the descriptor. Strong references are counted atomically; the last
 * AIBinder_decStrong of a local binder runs the class's destroy hook exactly once.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
    FLAG_ONEWAY = 0x01,
};

struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;

struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;

struct AIBinder_DeathRecipient;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

typedef void* (*AIBinder_Class_onCreate)(void* args);
typedef void (*AIBinder_Class_onDestroy)(void* userData);
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);

/* Returns null when the descriptor or a hook is missing. A class lives for the whole process. */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);
/* Transactions of this class carry no interface token: prepareTransaction writes none and the
 * receiving side checks none. Both sides' classes must agree; set it before the first binder. */
void AIBinder_Class_disableInterfaceTokenHeader(AIBinder_Class* clazz);
/* Names for the class's codes (index code - FIRST_CALL_TRANSACTION), for diagnostics; copied. */
void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** transactionCodeToFunctionMap,
                                                        size_t length);

/* A new local binder holding one strong reference for the caller; null for a null class. */
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie);
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie);

/* Inside a transaction: the caller's credentials. Outside one: this process's own. */
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);
/* True on a thread that runs a transaction which reached this process from another binder (a
 * remote caller, or a loopback remote); false for direct in-process calls, as on a device. */
bool AIBinder_isHandlingTransaction(void);
/* The host has no SELinux contexts: always null. */
const char* AIBinder_getCallingSid(void);
/* Recorded and without effect here: no security context travels (see AIBinder_getCallingSid). */
void AIBinder_setRequestingSid(AIBinder* binder, bool requestingSid);
/* Recorded and without effect here: binder threads run at the process's own policy. */
void AIBinder_setMinSchedulerPolicy(AIBinder* binder, int policy, int priority);
void AIBinder_setInheritRt(AIBinder* binder, bool inheritRt);

/* An extension binder attached to a local binder, and asked of a remote one with a transaction:
 * interfaces added beside a stable one without changing it. setExtension needs a local binder
 * (STATUS_INVALID_OPERATION otherwise) and takes a strong reference; getExtension gives the caller
 * a strong reference, or null when there is none. */
binder_status_t AIBinder_setExtension(AIBinder* binder, AIBinder* ext);
binder_status_t AIBinder_getExtension(AIBinder* binder, AIBinder** outExt);

/* A total order on binders, for ordered containers. */
bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs);

/* Null is accepted by both. */
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

/* True when the binder serves the class's interface; afterwards the binder has that class. */
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
/* The create hook's result for a local binder; null for a remote one. */
void* AIBinder_getUserData(AIBinder* binder);

/* The request parcel, with the class's interface token already written. */
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
/* Always takes the request (*in is freed and emptied). *out is set only when the result is
 * STATUS_OK. */
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
/* Null is accepted. */
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
/* A new strong reference, or null once the binder is gone. */
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);
/* Another weak reference to the same binder; null for null. */
AIBinder_Weak* AIBinder_Weak_clone(const AIBinder_Weak* weak);
/* Orders weak references by their binder, also after it has gone; clones are equal. */
bool AIBinder_Weak_lt(const AIBinder_Weak* lhs, const AIBinder_Weak* rhs);

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);
/* Called with a link's cookie once the link is gone: unlinked, after its death notification, or
 * with its binder's end; never while the recipient's delete has run. */
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked);

#ifdef __cplusplus
}
#endif
