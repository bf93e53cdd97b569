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

/* Returns null when the descriptor or a hook is missing. A class lives for the whole process. */
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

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

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);

#ifdef __cplusplus
}
#endif
