/* Every function of the C API, taken into a pointer of exactly its declared type: a changed
 * signature stops this file from compiling. Built as C11, it also proves the headers are C. */
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <hostbinder/test_hooks.h>

#include <stdio.h>

/* Status objects. */
static AStatus* (*const p_AStatus_newOk)(void) = AStatus_newOk;
static AStatus* (*const p_AStatus_fromExceptionCode)(binder_exception_t) = AStatus_fromExceptionCode;
static AStatus* (*const p_AStatus_fromExceptionCodeWithMessage)(binder_exception_t, const char*) =
        AStatus_fromExceptionCodeWithMessage;
static AStatus* (*const p_AStatus_fromServiceSpecificError)(int32_t) =
        AStatus_fromServiceSpecificError;
static AStatus* (*const p_AStatus_fromServiceSpecificErrorWithMessage)(int32_t, const char*) =
        AStatus_fromServiceSpecificErrorWithMessage;
static AStatus* (*const p_AStatus_fromStatus)(binder_status_t) = AStatus_fromStatus;
static bool (*const p_AStatus_isOk)(const AStatus*) = AStatus_isOk;
static binder_exception_t (*const p_AStatus_getExceptionCode)(const AStatus*) =
        AStatus_getExceptionCode;
static int32_t (*const p_AStatus_getServiceSpecificError)(const AStatus*) =
        AStatus_getServiceSpecificError;
static binder_status_t (*const p_AStatus_getStatus)(const AStatus*) = AStatus_getStatus;
static const char* (*const p_AStatus_getMessage)(const AStatus*) = AStatus_getMessage;
static const char* (*const p_AStatus_getDescription)(const AStatus*) = AStatus_getDescription;
static void (*const p_AStatus_deleteDescription)(const char*) = AStatus_deleteDescription;
static void (*const p_AStatus_delete)(AStatus*) = AStatus_delete;

/* Classes and binders. */
static AIBinder_Class* (*const p_AIBinder_Class_define)(
        const char*, void* (*)(void*), void (*)(void*),
        binder_status_t (*)(AIBinder*, transaction_code_t, const AParcel*, AParcel*)) =
        AIBinder_Class_define;
static void (*const p_AIBinder_Class_setOnDump)(
        AIBinder_Class*, binder_status_t (*)(AIBinder*, int, const char**, uint32_t)) =
        AIBinder_Class_setOnDump;
static void (*const p_AIBinder_Class_setHandleShellCommand)(
        AIBinder_Class*,
        binder_status_t (*)(AIBinder*, int, int, int, const char**, uint32_t)) =
        AIBinder_Class_setHandleShellCommand;
static const char* (*const p_AIBinder_Class_getDescriptor)(const AIBinder_Class*) =
        AIBinder_Class_getDescriptor;
static AIBinder* (*const p_AIBinder_new)(const AIBinder_Class*, void*) = AIBinder_new;
static bool (*const p_AIBinder_isRemote)(const AIBinder*) = AIBinder_isRemote;
static bool (*const p_AIBinder_isAlive)(const AIBinder*) = AIBinder_isAlive;
static binder_status_t (*const p_AIBinder_ping)(AIBinder*) = AIBinder_ping;
static binder_status_t (*const p_AIBinder_dump)(AIBinder*, int, const char**, uint32_t) =
        AIBinder_dump;
static uid_t (*const p_AIBinder_getCallingUid)(void) = AIBinder_getCallingUid;
static pid_t (*const p_AIBinder_getCallingPid)(void) = AIBinder_getCallingPid;
static void (*const p_AIBinder_incStrong)(AIBinder*) = AIBinder_incStrong;
static void (*const p_AIBinder_decStrong)(AIBinder*) = AIBinder_decStrong;
static int32_t (*const p_AIBinder_debugGetRefCount)(AIBinder*) = AIBinder_debugGetRefCount;
static bool (*const p_AIBinder_associateClass)(AIBinder*, const AIBinder_Class*) =
        AIBinder_associateClass;
static const AIBinder_Class* (*const p_AIBinder_getClass)(AIBinder*) = AIBinder_getClass;
static void* (*const p_AIBinder_getUserData)(AIBinder*) = AIBinder_getUserData;
static binder_status_t (*const p_AIBinder_prepareTransaction)(AIBinder*, AParcel**) =
        AIBinder_prepareTransaction;
static binder_status_t (*const p_AIBinder_transact)(AIBinder*, transaction_code_t, AParcel**,
                                                    AParcel**, binder_flags_t) = AIBinder_transact;
static AIBinder_Weak* (*const p_AIBinder_Weak_new)(AIBinder*) = AIBinder_Weak_new;
static void (*const p_AIBinder_Weak_delete)(AIBinder_Weak*) = AIBinder_Weak_delete;
static AIBinder* (*const p_AIBinder_Weak_promote)(AIBinder_Weak*) = AIBinder_Weak_promote;
static void (*const p_AIBinder_markVintfStability)(AIBinder*) = AIBinder_markVintfStability;
static binder_status_t (*const p_AIBinder_linkToDeath)(AIBinder*, AIBinder_DeathRecipient*,
                                                       void*) = AIBinder_linkToDeath;
static binder_status_t (*const p_AIBinder_unlinkToDeath)(AIBinder*, AIBinder_DeathRecipient*,
                                                         void*) = AIBinder_unlinkToDeath;
static AIBinder_DeathRecipient* (*const p_AIBinder_DeathRecipient_new)(void (*)(void*)) =
        AIBinder_DeathRecipient_new;
static void (*const p_AIBinder_DeathRecipient_delete)(AIBinder_DeathRecipient*) =
        AIBinder_DeathRecipient_delete;

/* Parcels. */
static AParcel* (*const p_AParcel_create)(void) = AParcel_create;
static void (*const p_AParcel_delete)(AParcel*) = AParcel_delete;
static binder_status_t (*const p_AParcel_reset)(AParcel*) = AParcel_reset;
static int32_t (*const p_AParcel_getDataSize)(const AParcel*) = AParcel_getDataSize;
static int32_t (*const p_AParcel_getDataPosition)(const AParcel*) = AParcel_getDataPosition;
static binder_status_t (*const p_AParcel_setDataPosition)(const AParcel*, int32_t) =
        AParcel_setDataPosition;
static binder_status_t (*const p_AParcel_marshal)(const AParcel*, uint8_t*, size_t, size_t) =
        AParcel_marshal;
static binder_status_t (*const p_AParcel_unmarshal)(AParcel*, const uint8_t*, size_t) =
        AParcel_unmarshal;
static binder_status_t (*const p_AParcel_writeInt32)(AParcel*, int32_t) = AParcel_writeInt32;
static binder_status_t (*const p_AParcel_readInt32)(const AParcel*, int32_t*) = AParcel_readInt32;
static binder_status_t (*const p_AParcel_writeString)(AParcel*, const char*, int32_t) =
        AParcel_writeString;
static binder_status_t (*const p_AParcel_readString)(const AParcel*, void*,
                                                     bool (*)(void*, int32_t, char**)) =
        AParcel_readString;
static binder_status_t (*const p_AParcel_writeInt32Array)(AParcel*, const int32_t*, int32_t) =
        AParcel_writeInt32Array;
static binder_status_t (*const p_AParcel_readInt32Array)(const AParcel*, void*,
                                                         bool (*)(void*, int32_t, int32_t**)) =
        AParcel_readInt32Array;
static binder_status_t (*const p_AParcel_writeParcelableArray)(
        AParcel*, const void*, int32_t, binder_status_t (*)(AParcel*, const void*, size_t)) =
        AParcel_writeParcelableArray;
static binder_status_t (*const p_AParcel_readParcelableArray)(
        const AParcel*, void*, bool (*)(void*, int32_t),
        binder_status_t (*)(const AParcel*, void*, size_t)) = AParcel_readParcelableArray;
static binder_status_t (*const p_AParcel_writeStrongBinder)(AParcel*, AIBinder*) =
        AParcel_writeStrongBinder;
static binder_status_t (*const p_AParcel_readStrongBinder)(const AParcel*, AIBinder**) =
        AParcel_readStrongBinder;
static binder_status_t (*const p_AParcel_writeStatusHeader)(AParcel*, const AStatus*) =
        AParcel_writeStatusHeader;
static binder_status_t (*const p_AParcel_readStatusHeader)(const AParcel*, AStatus**) =
        AParcel_readStatusHeader;

/* The service manager (getService is deprecated, as on a device). */
static binder_exception_t (*const p_AServiceManager_addService)(AIBinder*, const char*) =
        AServiceManager_addService;
static AIBinder* (*const p_AServiceManager_checkService)(const char*) =
        AServiceManager_checkService;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static AIBinder* (*const p_AServiceManager_getService)(const char*) = AServiceManager_getService;
#pragma GCC diagnostic pop
static binder_status_t (*const p_AServiceManager_registerLazyService)(AIBinder*, const char*) =
        AServiceManager_registerLazyService;
static AIBinder* (*const p_AServiceManager_waitForService)(const char*) =
        AServiceManager_waitForService;
static AServiceManager_NotificationRegistration* (
        *const p_AServiceManager_registerForServiceNotifications)(
        const char*, void (*)(const char*, AIBinder*, void*), void*) =
        AServiceManager_registerForServiceNotifications;
static void (*const p_AServiceManager_NotificationRegistration_delete)(
        AServiceManager_NotificationRegistration*) = AServiceManager_NotificationRegistration_delete;
static bool (*const p_AServiceManager_isDeclared)(const char*) = AServiceManager_isDeclared;
static void (*const p_AServiceManager_forEachDeclaredInstance)(
        const char*, void*, void (*)(const char*, void*)) = AServiceManager_forEachDeclaredInstance;
static const AServiceManager_onRegister t_onRegister = NULL;

/* Host test hooks. */
static void (*const p_ABinderHost_setParcelWriteLimit)(AParcel*, int32_t) =
        ABinderHost_setParcelWriteLimit;
static int64_t (*const p_ABinderHost_liveBinderCount)(void) = ABinderHost_liveBinderCount;
static int64_t (*const p_ABinderHost_liveParcelCount)(void) = ABinderHost_liveParcelCount;
static int64_t (*const p_ABinderHost_liveStatusCount)(void) = ABinderHost_liveStatusCount;
static AIBinder* (*const p_ABinderHost_newLoopbackRemote)(AIBinder*) =
        ABinderHost_newLoopbackRemote;

/* The typedef names a caller may use for the callbacks. */
static const AParcel_stringAllocator t_string = NULL;
static const AParcel_int32ArrayAllocator t_int32Array = NULL;
static const AParcel_parcelableArrayAllocator t_parcelableArray = NULL;
static const AParcel_writeParcelableElement t_writeElement = NULL;
static const AParcel_readParcelableElement t_readElement = NULL;
static const AIBinder_Class_onCreate t_onCreate = NULL;
static const AIBinder_Class_onDestroy t_onDestroy = NULL;
static const AIBinder_Class_onTransact t_onTransact = NULL;

static const void* const kAll[] = {
        (const void*)&p_AStatus_newOk, (const void*)&p_AStatus_fromExceptionCode,
        (const void*)&p_AStatus_fromExceptionCodeWithMessage,
        (const void*)&p_AStatus_fromServiceSpecificError,
        (const void*)&p_AStatus_fromServiceSpecificErrorWithMessage,
        (const void*)&p_AStatus_fromStatus, (const void*)&p_AStatus_isOk,
        (const void*)&p_AStatus_getExceptionCode, (const void*)&p_AStatus_getServiceSpecificError,
        (const void*)&p_AStatus_getStatus, (const void*)&p_AStatus_getMessage,
        (const void*)&p_AStatus_getDescription, (const void*)&p_AStatus_deleteDescription,
        (const void*)&p_AStatus_delete, (const void*)&p_AIBinder_Class_define,
        (const void*)&p_AIBinder_Class_setOnDump, (const void*)&p_AIBinder_Class_setHandleShellCommand,
        (const void*)&p_AIBinder_Class_getDescriptor, (const void*)&p_AIBinder_new,
        (const void*)&p_AIBinder_isRemote, (const void*)&p_AIBinder_isAlive,
        (const void*)&p_AIBinder_ping, (const void*)&p_AIBinder_dump,
        (const void*)&p_AIBinder_getCallingUid, (const void*)&p_AIBinder_getCallingPid,
        (const void*)&p_AIBinder_incStrong, (const void*)&p_AIBinder_decStrong,
        (const void*)&p_AIBinder_debugGetRefCount, (const void*)&p_AIBinder_associateClass,
        (const void*)&p_AIBinder_getClass, (const void*)&p_AIBinder_getUserData,
        (const void*)&p_AIBinder_prepareTransaction, (const void*)&p_AIBinder_transact,
        (const void*)&p_AIBinder_Weak_new, (const void*)&p_AIBinder_Weak_delete,
        (const void*)&p_AIBinder_Weak_promote, (const void*)&p_AIBinder_markVintfStability,
        (const void*)&p_AIBinder_linkToDeath, (const void*)&p_AIBinder_unlinkToDeath,
        (const void*)&p_AIBinder_DeathRecipient_new, (const void*)&p_AIBinder_DeathRecipient_delete,
        (const void*)&p_AParcel_create, (const void*)&p_AParcel_delete,
        (const void*)&p_AParcel_reset, (const void*)&p_AParcel_getDataSize,
        (const void*)&p_AParcel_getDataPosition, (const void*)&p_AParcel_setDataPosition,
        (const void*)&p_AParcel_marshal, (const void*)&p_AParcel_unmarshal,
        (const void*)&p_AParcel_writeInt32, (const void*)&p_AParcel_readInt32,
        (const void*)&p_AParcel_writeString, (const void*)&p_AParcel_readString,
        (const void*)&p_AParcel_writeInt32Array, (const void*)&p_AParcel_readInt32Array,
        (const void*)&p_AParcel_writeParcelableArray, (const void*)&p_AParcel_readParcelableArray,
        (const void*)&p_AParcel_writeStrongBinder, (const void*)&p_AParcel_readStrongBinder,
        (const void*)&p_AParcel_writeStatusHeader, (const void*)&p_AParcel_readStatusHeader,
        (const void*)&p_ABinderHost_setParcelWriteLimit, (const void*)&p_ABinderHost_liveBinderCount,
        (const void*)&p_ABinderHost_liveParcelCount, (const void*)&p_ABinderHost_liveStatusCount,
        (const void*)&p_ABinderHost_newLoopbackRemote,
        (const void*)&p_AServiceManager_addService, (const void*)&p_AServiceManager_checkService,
        (const void*)&p_AServiceManager_getService,
        (const void*)&p_AServiceManager_registerLazyService,
        (const void*)&p_AServiceManager_waitForService,
        (const void*)&p_AServiceManager_registerForServiceNotifications,
        (const void*)&p_AServiceManager_NotificationRegistration_delete,
        (const void*)&p_AServiceManager_isDeclared,
        (const void*)&p_AServiceManager_forEachDeclaredInstance, (const void*)&t_onRegister,
        (const void*)&t_string,
        (const void*)&t_int32Array, (const void*)&t_parcelableArray, (const void*)&t_writeElement,
        (const void*)&t_readElement, (const void*)&t_onCreate, (const void*)&t_onDestroy,
        (const void*)&t_onTransact,
};

int main(void) {
    /* Calling one through its pointer proves the symbols resolve at run time as well. */
    AStatus* ok = p_AStatus_newOk();
    int failed = !p_AStatus_isOk(ok);
    p_AStatus_delete(ok);
    if (failed) fputs("AStatus_newOk is not OK\n", stderr);
    for (size_t i = 0; i < sizeof(kAll) / sizeof(kAll[0]); ++i) failed |= kAll[i] == NULL;
    return failed;
}
