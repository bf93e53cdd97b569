/* Every function of the C API, taken into a pointer of exactly its declared type: a changed
 * signature stops this file from compiling. Built as C11, it also proves the headers are C. */
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>
#include <android/log.h>
#include <hostbinder/shell_command.h>
#include <hostbinder/test_hooks.h>

#include <stdio.h>

/* Status objects. */
static AStatus* (*const p_AStatus_newOk)(void) = AStatus_newOk;
/* A typedef is only an alias in C, so these pointers compare the underlying types. Respelling a
   parameter with another alias of the same type still compiles, while a real change of width,
   signedness or constness does not. */
static AStatus* (*const p_AStatus_fromExceptionCode)(
        binder_exception_t) = AStatus_fromExceptionCode;
/* The message goes in as const char* and the status comes back as a pointer to non-const, because
   the caller owns the result and has to hand it to AStatus_delete, whose parameter is not const
   either. */
static AStatus* (*const p_AStatus_fromExceptionCodeWithMessage)(binder_exception_t, const char*) =
        AStatus_fromExceptionCodeWithMessage;
static AStatus* (*const p_AStatus_fromServiceSpecificError)(int32_t) =
        AStatus_fromServiceSpecificError;
/* Code first, message second, the same order as the exception variant above. An integer and a
   pointer do not convert to each other silently, so swapping the two in the header would break
   this initialiser. */
static AStatus* (*const p_AStatus_fromServiceSpecificErrorWithMessage)(int32_t, const char*) =
        AStatus_fromServiceSpecificErrorWithMessage;
/* Goes in the opposite direction to AStatus_getStatus: a binder_status_t becomes a status object
   here and is read back out there, so both have to agree on the type. */
static AStatus* (*const p_AStatus_fromStatus)(binder_status_t) = AStatus_fromStatus;
/* The read-only accessors take const AStatus*, and dropping that const in a header makes the
   pointer types incompatible. The name bool is not built into C11; it reaches this file through
   the binder headers, since stdio.h is the only standard header included directly. */
static bool (*const p_AStatus_isOk)(const AStatus*) = AStatus_isOk;
static binder_exception_t (*const p_AStatus_getExceptionCode)(const AStatus*) =
        AStatus_getExceptionCode;
static int32_t (*const p_AStatus_getServiceSpecificError)(const AStatus*) =
        AStatus_getServiceSpecificError;
static binder_status_t (*const p_AStatus_getStatus)(const AStatus*) = AStatus_getStatus;
/* Returns the same type as AStatus_getDescription, but this text belongs to the status and is gone
   once the status is deleted. The type alone does not show that difference in ownership. */
static const char* (*const p_AStatus_getMessage)(const AStatus*) = AStatus_getMessage;
static const char* (*const p_AStatus_getDescription)(const AStatus*) = AStatus_getDescription;
/* Takes const char*, exactly what AStatus_getDescription returns, so a caller can give the
   description back without a cast. Plain free() would need one. */
static void (*const p_AStatus_deleteDescription)(const char*) = AStatus_deleteDescription;
/* The parameter is a single pointer, so the caller's variable is not cleared by the call and must
   not be used afterwards. main relies on this by reading its result before deleting. */
static void (*const p_AStatus_delete)(AStatus*) = AStatus_delete;

/* Classes and binders. */
static AIBinder_Class* (*const p_AIBinder_Class_define)(
        const char*, void* (*)(void*), void (*)(void*),
        binder_status_t (*)(AIBinder*, transaction_code_t, const AParcel*, AParcel*)) =
        AIBinder_Class_define;
/* The callback is written out in full instead of through a typedef name. If the typedef in the
   header changed, a pointer declared with that same typedef would change along with it and the
   difference would go unseen. */
static void (*const p_AIBinder_Class_setOnDump)(
        AIBinder_Class*, binder_status_t (*)(AIBinder*, int, const char**, uint32_t)) =
        AIBinder_Class_setOnDump;
/* Three ints in a row carry the input, output and error descriptors. Since they share one type,
   reordering them in the header would still compile here; only a change in their number or type is
   caught. */
static void (*const p_AIBinder_Class_setHandleShellCommand)(
        AIBinder_Class*,
        binder_status_t (*)(AIBinder*, int, int, int, const char**, uint32_t)) =
        AIBinder_Class_setHandleShellCommand;
/* Accepts a const class, so it works both on the pointer from AIBinder_Class_define and on the
   const one from AIBinder_getClass. The setters above need the non-const pointer, which means a
   class is configured through the pointer that define returned. */
static const char* (*const p_AIBinder_Class_getDescriptor)(const AIBinder_Class*) =
        AIBinder_Class_getDescriptor;
/* The void* is the creation argument, which is handed to the class's create callback; the void*
   which that callback returns becomes the user data that AIBinder_getUserData gives back. */
static AIBinder* (*const p_AIBinder_new)(const AIBinder_Class*, void*) = AIBinder_new;
static bool (*const p_AIBinder_isRemote)(const AIBinder*) = AIBinder_isRemote;
static bool (*const p_AIBinder_isAlive)(const AIBinder*) = AIBinder_isAlive;
static binder_status_t (*const p_AIBinder_ping)(AIBinder*) = AIBinder_ping;
/* Has the same parameter list and result as the callback given to AIBinder_Class_setOnDump,
   because a dump of a local binder is passed on to that callback. A change to one of the two
   normally calls for the same change to the other. */
static binder_status_t (*const p_AIBinder_dump)(AIBinder*, int, const char**, uint32_t) =
        AIBinder_dump;
/* The (void) matters. In C11 an empty () leaves the parameters unspecified, and such a pointer
   type is compatible with functions that do take arguments, so the check would lose most of its
   force. */
static uid_t (*const p_AIBinder_getCallingUid)(void) = AIBinder_getCallingUid;
static pid_t (*const p_AIBinder_getCallingPid)(void) = AIBinder_getCallingPid;
/* Taking and dropping a reference have the same type, so the compiler cannot tell them apart here.
   Each pointer is tied to its function by name only, which makes a copy-and-paste slip between
   such twins easy to miss. */
static void (*const p_AIBinder_incStrong)(AIBinder*) = AIBinder_incStrong;
static void (*const p_AIBinder_decStrong)(AIBinder*) = AIBinder_decStrong;
static int32_t (*const p_AIBinder_debugGetRefCount)(AIBinder*) = AIBinder_debugGetRefCount;
/* The binder is not const because associating a class changes it, while the class is only referred
   to and stays const. The bool reports whether the binder now has that class. */
static bool (*const p_AIBinder_associateClass)(AIBinder*, const AIBinder_Class*) =
        AIBinder_associateClass;
/* The class comes back const, so code that merely looks up a binder's class cannot go on to
   reconfigure it without a cast. */
static const AIBinder_Class* (*const p_AIBinder_getClass)(AIBinder*) = AIBinder_getClass;
static void* (*const p_AIBinder_getUserData)(AIBinder*) = AIBinder_getUserData;
/* The parcel is returned through AParcel**, leaving the return value free for the status. The same
   AParcel* variable is then filled in and passed by address to AIBinder_transact. */
static binder_status_t (*const p_AIBinder_prepareTransaction)(AIBinder*, AParcel**) =
        AIBinder_prepareTransaction;
/* Both parcels are passed by address, for different reasons: the request is consumed by the call,
   and the reply is created by it. A single pointer for the request would leave the caller holding
   a parcel it no longer owns. */
static binder_status_t (*const p_AIBinder_transact)(AIBinder*, transaction_code_t, AParcel**,
                                                    AParcel**, binder_flags_t) = AIBinder_transact;
/* A weak reference is an object of its own with its own delete function, so AIBinder_decStrong
   cannot release it: the two pointer types are unrelated and mixing them up does not compile. */
static AIBinder_Weak* (*const p_AIBinder_Weak_new)(AIBinder*) = AIBinder_Weak_new;
static void (*const p_AIBinder_Weak_delete)(AIBinder_Weak*) = AIBinder_Weak_delete;
/* Turns a weak reference back into a strong one. The result is NULL when the binder is already
   gone; otherwise it is a new reference that the caller drops with AIBinder_decStrong. */
static AIBinder* (*const p_AIBinder_Weak_promote)(AIBinder_Weak*) = AIBinder_Weak_promote;
static void (*const p_AIBinder_markVintfStability)(AIBinder*) = AIBinder_markVintfStability;
/* The void* is the cookie handed to the recipient's callback. One recipient can serve several
   links, and the cookie is what tells them apart. */
static binder_status_t (*const p_AIBinder_linkToDeath)(AIBinder*, AIBinder_DeathRecipient*,
                                                       void*) = AIBinder_linkToDeath;
/* Takes the same three arguments as linkToDeath because a link is identified by the binder, the
   recipient and the cookie together. Unlinking with a different cookie does not match the link. */
static binder_status_t (*const p_AIBinder_unlinkToDeath)(AIBinder*, AIBinder_DeathRecipient*,
                                                         void*) = AIBinder_unlinkToDeath;
/* The callback receives only the cookie, not the binder that died, so whatever it needs has to be
   reachable from that cookie. */
static AIBinder_DeathRecipient* (*const p_AIBinder_DeathRecipient_new)(void (*)(void*)) =
        AIBinder_DeathRecipient_new;
static void (*const p_AIBinder_DeathRecipient_delete)(AIBinder_DeathRecipient*) =
        AIBinder_DeathRecipient_delete;

/* Classes and binders: the rest. */
static void (*const p_AIBinder_Class_disableInterfaceTokenHeader)(AIBinder_Class*) =
        AIBinder_Class_disableInterfaceTokenHeader;
/* The count is size_t here but uint32_t in the dump and shell callbacks. Confusing the two is
   caught where the types differ, as on 64-bit builds, but not where size_t is itself a 32-bit
   unsigned int. */
static void (*const p_AIBinder_Class_setTransactionCodeToFunctionNameMap)(AIBinder_Class*,
                                                                         const char**, size_t) =
        AIBinder_Class_setTransactionCodeToFunctionNameMap;
/* Takes no binder because the answer depends on the calling thread, as it does for the calling
   uid, pid and sid. */
static bool (*const p_AIBinder_isHandlingTransaction)(void) = AIBinder_isHandlingTransaction;
static const char* (*const p_AIBinder_getCallingSid)(void) = AIBinder_getCallingSid;
static void (*const p_AIBinder_setRequestingSid)(AIBinder*, bool) = AIBinder_setRequestingSid;
/* Policy and priority are both plain int, so this pointer fixes their number and type but cannot
   show which one comes first. */
static void (*const p_AIBinder_setMinSchedulerPolicy)(AIBinder*, int, int) =
        AIBinder_setMinSchedulerPolicy;
static void (*const p_AIBinder_setInheritRt)(AIBinder*, bool) = AIBinder_setInheritRt;
static binder_status_t (*const p_AIBinder_setExtension)(AIBinder*, AIBinder*) =
        AIBinder_setExtension;
/* Returns the extension through AIBinder** so that a failure and a binder without an extension
   stay distinct: the first shows in the status, the second as a NULL binder with a good status. */
static binder_status_t (*const p_AIBinder_getExtension)(AIBinder*, AIBinder**) =
        AIBinder_getExtension;
/* A strict ordering over const pointers, which lets binders act as keys in sorted containers.
   AIBinder_Weak_lt does the same for weak references, which have to be cloned rather than counted
   when a container copies them. */
static bool (*const p_AIBinder_lt)(const AIBinder*, const AIBinder*) = AIBinder_lt;
static AIBinder_Weak* (*const p_AIBinder_Weak_clone)(const AIBinder_Weak*) = AIBinder_Weak_clone;
static bool (*const p_AIBinder_Weak_lt)(const AIBinder_Weak*, const AIBinder_Weak*) =
        AIBinder_Weak_lt;
/* The callback has the same type as the death callback of AIBinder_DeathRecipient_new. It runs
   when a link has ended, which is the point at which memory behind the cookie can be released. */
static void (*const p_AIBinder_DeathRecipient_setOnUnlinked)(AIBinder_DeathRecipient*,
                                                             void (*)(void*)) =
        AIBinder_DeathRecipient_setOnUnlinked;
static void (*const p_AIBinder_markVendorStability)(AIBinder*) = AIBinder_markVendorStability;
/* Shares its type with the vendor and VINTF markers, so the three are interchangeable to the
   compiler and differ only in the level they set. */
static void (*const p_AIBinder_forceDowngradeToLocalStability)(AIBinder*) =
        AIBinder_forceDowngradeToLocalStability;
/* NULL converts to any pointer type, so this line does not check the callback's parameters. It
   proves that the typedef name exists and names a pointer type usable from C. */
static const AIBinder_DeathRecipient_onBinderUnlinked t_onUnlinked = NULL;

/* Parcels. */
static AParcel* (*const p_AParcel_create)(void) = AParcel_create;
static void (*const p_AParcel_delete)(AParcel*) = AParcel_delete;
static binder_status_t (*const p_AParcel_reset)(AParcel*) = AParcel_reset;
/* Sizes and positions are signed 32-bit values, unlike the size_t used by marshal and unmarshal.
   Code that passes one to the other converts between them, so a change of width here matters to
   callers. */
static int32_t (*const p_AParcel_getDataSize)(const AParcel*) = AParcel_getDataSize;
static int32_t (*const p_AParcel_getDataPosition)(const AParcel*) = AParcel_getDataPosition;
/* The parcel is const although its position moves. The read functions follow the same convention:
   const protects the data, not the read cursor, so a reader can rewind a parcel that it is not
   allowed to write. */
static binder_status_t (*const p_AParcel_setDataPosition)(const AParcel*, int32_t) =
        AParcel_setDataPosition;
/* Copies out of a const parcel into a writable buffer, with a start offset and a length as the two
   size_t values. Unmarshal goes the other way, so its constness is reversed and it needs just the
   one length. */
static binder_status_t (*const p_AParcel_marshal)(const AParcel*, uint8_t*, size_t, size_t) =
        AParcel_marshal;
static binder_status_t (*const p_AParcel_unmarshal)(AParcel*, const uint8_t*, size_t) =
        AParcel_unmarshal;
static binder_status_t (*const p_AParcel_writeInt32)(AParcel*, int32_t) = AParcel_writeInt32;
static binder_status_t (*const p_AParcel_readInt32)(const AParcel*, int32_t*) = AParcel_readInt32;
/* The length is signed because -1 has a meaning of its own: together with a NULL pointer it writes
   a null string, which is different from an empty one of length 0. */
static binder_status_t (*const p_AParcel_writeString)(AParcel*, const char*, int32_t) =
        AParcel_writeString;
/* The caller supplies the memory. The callback gets the caller's void*, the length needed and a
   slot for the buffer address, and returns false to make the read fail. This is how a C interface
   can fill containers it knows nothing about. */
static binder_status_t (*const p_AParcel_readString)(const AParcel*, void*,
                                                     bool (*)(void*, int32_t, char**)) =
        AParcel_readString;
static binder_status_t (*const p_AParcel_writeInt32Array)(AParcel*, const int32_t*, int32_t) =
        AParcel_writeInt32Array;
/* Same scheme as for strings, with an int32_t** slot. The element type appears in the slot, so an
   allocator for another width does not fit without a cast. */
static binder_status_t (*const p_AParcel_readInt32Array)(const AParcel*, void*,
                                                         bool (*)(void*, int32_t, int32_t**)) =
        AParcel_readInt32Array;
/* The array is an opaque const void*, since the parcel cannot know the element layout. The
   callback is given the index and writes that one element, and its status lets a failing element
   stop the whole write. */
static binder_status_t (*const p_AParcel_writeParcelableArray)(
        AParcel*, const void*, int32_t, binder_status_t (*)(AParcel*, const void*, size_t)) =
        AParcel_writeParcelableArray;
/* Reading needs two callbacks: the first is told the length so it can prepare the container, the
   second fills one index at a time. The container is therefore not const here, unlike on the write
   side. */
static binder_status_t (*const p_AParcel_readParcelableArray)(
        const AParcel*, void*, bool (*)(void*, int32_t),
        binder_status_t (*)(const AParcel*, void*, size_t)) = AParcel_readParcelableArray;
static binder_status_t (*const p_AParcel_writeStrongBinder)(AParcel*, AIBinder*) =
        AParcel_writeStrongBinder;
/* Hands out a strong reference through the slot, which the caller then owns. A null binder is a
   possible value, so it is reported through the slot and not by the return value alone. */
static binder_status_t (*const p_AParcel_readStrongBinder)(const AParcel*, AIBinder**) =
        AParcel_readStrongBinder;
static binder_status_t (*const p_AParcel_writeStatusHeader)(AParcel*, const AStatus*) =
        AParcel_writeStatusHeader;
/* Creates a new status for the caller, hence AStatus** without const. The returned binder_status_t
   tells whether the header could be read; the status object tells what the other side reported.
   Callers have to check both. */
static binder_status_t (*const p_AParcel_readStatusHeader)(const AParcel*, AStatus**) =
        AParcel_readStatusHeader;

/* The service manager (getService is deprecated, as on a device). */
static binder_exception_t (*const p_AServiceManager_addService)(AIBinder*, const char*) =
        AServiceManager_addService;
/* Looks a name up without waiting, and yields NULL when there is no such service. It has the same
   type as the getService and waitForService pointers, which differ in how long they may block. */
static AIBinder* (*const p_AServiceManager_checkService)(const char*) =
        AServiceManager_checkService;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
/* Naming a deprecated function is enough to raise the warning, even without calling it. The
   surrounding push and pop keep the exemption to this one declaration, so other deprecated uses in
   the file would still be reported. */
static AIBinder* (*const p_AServiceManager_getService)(const char*) = AServiceManager_getService;
#pragma GCC diagnostic pop
/* Returns binder_status_t where addService returns binder_exception_t. Success is zero in both,
   but error values have to be compared with STATUS_ names here and with EX_ names there. */
static binder_status_t (*const p_AServiceManager_registerLazyService)(AIBinder*, const char*) =
        AServiceManager_registerLazyService;
static AIBinder* (*const p_AServiceManager_waitForService)(const char*) =
        AServiceManager_waitForService;
/* The declarator reads from the inside out: a constant pointer to a function that returns a
   registration pointer. The callback comes before its cookie, and the registration must be kept,
   because deleting it is how the notifications are stopped. */
static AServiceManager_NotificationRegistration* (
        *const p_AServiceManager_registerForServiceNotifications)(
        const char*, void (*)(const char*, AIBinder*, void*), void*) =
        AServiceManager_registerForServiceNotifications;
static void (*const p_AServiceManager_NotificationRegistration_delete)(
        AServiceManager_NotificationRegistration*) = AServiceManager_NotificationRegistration_delete;
static bool (*const p_AServiceManager_isDeclared)(const char*) = AServiceManager_isDeclared;
/* The cookie comes before the callback, the reverse of registerForServiceNotifications. A data
   pointer and a function pointer are incompatible, so a change of that order in the header would
   show up here. */
static void (*const p_AServiceManager_forEachDeclaredInstance)(
        const char*, void*, void (*)(const char*, void*)) = AServiceManager_forEachDeclaredInstance;
static const AServiceManager_onRegister t_onRegister = NULL;
static void (*const p_ABinderProcess_startThreadPool)(void) = ABinderProcess_startThreadPool;
/* The limit should be set before the pool is started. The bool result reports whether it was
   accepted, which a void return could not tell the caller. */
static bool (*const p_ABinderProcess_setThreadPoolMaxThreadCount)(uint32_t) =
        ABinderProcess_setThreadPoolMaxThreadCount;
static bool (*const p_ABinderProcess_isThreadPoolStarted)(void) =
        ABinderProcess_isThreadPoolStarted;
static void (*const p_ABinderProcess_joinThreadPool)(void) = ABinderProcess_joinThreadPool;
/* Stores a descriptor through the int* for the caller's own poll loop. It is set up once; each
   time the descriptor becomes readable, ABinderProcess_handlePolledCommands does the pending work.
   This replaces the blocking joinThreadPool. */
static binder_status_t (*const p_ABinderProcess_setupPolling)(int*) = ABinderProcess_setupPolling;
static binder_status_t (*const p_ABinderProcess_handlePolledCommands)(void) =
        ABinderProcess_handlePolledCommands;

/* Parcels: every other type, descriptors and ranges. */
static binder_status_t (*const p_AParcel_writeUint32)(AParcel*, uint32_t) = AParcel_writeUint32;
/* From here on each scalar type has a write that takes the value and a read that stores through a
   pointer. The pointer form is the stricter check: int32_t* and uint32_t* are incompatible even
   though their values convert freely. */
static binder_status_t (*const p_AParcel_readUint32)(
        const AParcel*, uint32_t*) = AParcel_readUint32;
static binder_status_t (*const p_AParcel_writeInt64)(AParcel*, int64_t) = AParcel_writeInt64;
static binder_status_t (*const p_AParcel_readInt64)(const AParcel*, int64_t*) = AParcel_readInt64;
static binder_status_t (*const p_AParcel_writeUint64)(AParcel*, uint64_t) = AParcel_writeUint64;
static binder_status_t (*const p_AParcel_readUint64)(
        const AParcel*, uint64_t*) = AParcel_readUint64;
/* A float parameter stays a float only because the prototype says so; without one, C would promote
   the argument to double. The type is therefore part of the calling convention as well as of the
   format. */
static binder_status_t (*const p_AParcel_writeFloat)(AParcel*, float) = AParcel_writeFloat;
static binder_status_t (*const p_AParcel_readFloat)(const AParcel*, float*) = AParcel_readFloat;
static binder_status_t (*const p_AParcel_writeDouble)(AParcel*, double) = AParcel_writeDouble;
static binder_status_t (*const p_AParcel_readDouble)(const AParcel*, double*) = AParcel_readDouble;
static binder_status_t (*const p_AParcel_writeBool)(AParcel*, bool) = AParcel_writeBool;
static binder_status_t (*const p_AParcel_readBool)(const AParcel*, bool*) = AParcel_readBool;
/* In C, char16_t is a typedef for an unsigned integer type, while in C++ it is a distinct built-in
   type. Compiling this line as C shows that the headers bring the name in for both languages. */
static binder_status_t (*const p_AParcel_writeChar)(AParcel*, char16_t) = AParcel_writeChar;
static binder_status_t (*const p_AParcel_readChar)(const AParcel*, char16_t*) = AParcel_readChar;
/* int8_t and plain char are different types even where char is signed, so a char* buffer does not
   fit the byte array functions below without a cast. */
static binder_status_t (*const p_AParcel_writeByte)(AParcel*, int8_t) = AParcel_writeByte;
static binder_status_t (*const p_AParcel_readByte)(const AParcel*, int8_t*) = AParcel_readByte;
static binder_status_t (*const p_AParcel_writeUint32Array)(
        AParcel*, const uint32_t*, int32_t) = AParcel_writeUint32Array;
/* The unsigned arrays repeat the int32 scheme with their own slot type. The typedefs for these
   allocators are named separately below, so that both the real signature and the public name are
   covered. */
static binder_status_t (*const p_AParcel_readUint32Array)(
        const AParcel*, void*, bool (*)(void*, int32_t, uint32_t**)) = AParcel_readUint32Array;
static binder_status_t (*const p_AParcel_writeInt64Array)(
        AParcel*, const int64_t*, int32_t) = AParcel_writeInt64Array;
static binder_status_t (*const p_AParcel_readInt64Array)(
        const AParcel*, void*, bool (*)(void*, int32_t, int64_t**)) = AParcel_readInt64Array;
static binder_status_t (*const p_AParcel_writeUint64Array)(
        AParcel*, const uint64_t*, int32_t) = AParcel_writeUint64Array;
static binder_status_t (*const p_AParcel_readUint64Array)(
        const AParcel*, void*, bool (*)(void*, int32_t, uint64_t**)) = AParcel_readUint64Array;
static binder_status_t (*const p_AParcel_writeFloatArray)(
        AParcel*, const float*, int32_t) = AParcel_writeFloatArray;
static binder_status_t (*const p_AParcel_readFloatArray)(
        const AParcel*, void*, bool (*)(void*, int32_t, float**)) = AParcel_readFloatArray;
static binder_status_t (*const p_AParcel_writeDoubleArray)(
        AParcel*, const double*, int32_t) = AParcel_writeDoubleArray;
static binder_status_t (*const p_AParcel_readDoubleArray)(
        const AParcel*, void*, bool (*)(void*, int32_t, double**)) = AParcel_readDoubleArray;
static binder_status_t (*const p_AParcel_writeCharArray)(
        AParcel*, const char16_t*, int32_t) = AParcel_writeCharArray;
static binder_status_t (*const p_AParcel_readCharArray)(
        const AParcel*, void*, bool (*)(void*, int32_t, char16_t**)) = AParcel_readCharArray;
static binder_status_t (*const p_AParcel_writeByteArray)(
        AParcel*, const int8_t*, int32_t) = AParcel_writeByteArray;
static binder_status_t (*const p_AParcel_readByteArray)(
        const AParcel*, void*, bool (*)(void*, int32_t, int8_t**)) = AParcel_readByteArray;
/* Booleans are fetched one by one through a callback, not from a bool pointer. A container that
   packs its booleans into bits has no such pointer to give. */
static binder_status_t (*const p_AParcel_writeBoolArray)(
        AParcel*, const void*, int32_t, bool (*)(const void*, size_t)) = AParcel_writeBoolArray;
/* The allocator has no slot parameter because the parcel never sees the storage: it announces the
   length once, then passes each index and value to the setter, which returns nothing and so cannot
   stop the read. */
static binder_status_t (*const p_AParcel_readBoolArray)(
        const AParcel*, void*, bool (*)(void*, int32_t), void (*)(void*, size_t, bool)) =
        AParcel_readBoolArray;
/* The getter returns the characters and stores their length through the int32_t*. An element can
   therefore contain zero bytes, and a null element is marked by a length of -1. */
static binder_status_t (*const p_AParcel_writeStringArray)(
        AParcel*, const void*, int32_t, const char* (*)(const void*, size_t, int32_t*)) =
        AParcel_writeStringArray;
/* Two allocators with different jobs: the first sizes the outer array, the second is called with
   an index and a length to provide the buffer of one string. */
static binder_status_t (*const p_AParcel_readStringArray)(
        const AParcel*, void*, bool (*)(void*, int32_t), bool (*)(void*, size_t, int32_t, char**)) =
        AParcel_readStringArray;
static binder_status_t (*const p_AParcel_writeParcelFileDescriptor)(
        AParcel*, int) = AParcel_writeParcelFileDescriptor;
/* The descriptor comes back through the int* and belongs to the caller, who has to close it. The
   status is separate because a null descriptor, stored as -1, is a valid thing to read. */
static binder_status_t (*const p_AParcel_readParcelFileDescriptor)(
        const AParcel*, int*) = AParcel_readParcelFileDescriptor;
/* Source first, destination second. Only the source is const, which is what would reveal a swap of
   the two in the header. The remaining two ints are the start offset and the size of the range. */
static binder_status_t (*const p_AParcel_appendFrom)(
        const AParcel*, AParcel*, int32_t, int32_t) = AParcel_appendFrom;
static bool (*const p_AParcel_getAllowFds)(const AParcel*) = AParcel_getAllowFds;
/* These typedefs repeat callback types that are spelled out in the pointers above. A missing or
   renamed typedef fails here, and a changed function signature fails there. */
static const AParcel_uint32ArrayAllocator t_uint32ArrayAllocator = NULL;
static const AParcel_int64ArrayAllocator t_int64ArrayAllocator = NULL;
static const AParcel_uint64ArrayAllocator t_uint64ArrayAllocator = NULL;
static const AParcel_floatArrayAllocator t_floatArrayAllocator = NULL;
static const AParcel_doubleArrayAllocator t_doubleArrayAllocator = NULL;
static const AParcel_charArrayAllocator t_charArrayAllocator = NULL;
static const AParcel_byteArrayAllocator t_byteArrayAllocator = NULL;
static const AParcel_boolArrayAllocator t_boolArrayAllocator = NULL;
static const AParcel_boolArrayGetter t_boolArrayGetter = NULL;
static const AParcel_boolArraySetter t_boolArraySetter = NULL;
static const AParcel_stringArrayAllocator t_stringArrayAllocator = NULL;
static const AParcel_stringArrayElementAllocator t_stringArrayElementAllocator = NULL;
static const AParcel_stringArrayElementGetter t_stringArrayElementGetter = NULL;

/* The platform log. */
static int (*const p___android_log_write)(int, const char*, const char*) = __android_log_write;
/* The ellipsis has to be part of the pointer type: calling a variadic function through a
   non-variadic pointer is undefined, since the two may pass their arguments differently. */
static int (*const p___android_log_print)(int, const char*, const char*, ...) = __android_log_print;
/* Takes a va_list that the caller has already started, which lets a wrapper with its own ellipsis
   forward its arguments. The caller still has to end the list afterwards. */
static int (*const p___android_log_vprint)(int, const char*, const char*, va_list) =
        __android_log_vprint;
/* The condition, tag and format are all const char*, so their order is not checked by type. The
   pointer is taken but not called, as a call would end the process. */
static void (*const p___android_log_assert)(const char*, const char*, const char*, ...) =
        __android_log_assert;
/* Adds the buffer number in front of the priority. Both are plain int, so the log_id_t enumeration
   below is what gives the first one its named values. */
static int (*const p___android_log_buf_write)(int, int, const char*, const char*) =
        __android_log_buf_write;
static int (*const p___android_log_is_loggable)(int, const char*, int) = __android_log_is_loggable;
/* The explicit length serves tags that do not end in a zero byte. It sits between the tag and the
   default priority, not at the end. */
static int (*const p___android_log_is_loggable_len)(int, const char*, size_t, int) =
        __android_log_is_loggable_len;
static int32_t (*const p___android_log_set_minimum_priority)(int32_t) =
        __android_log_set_minimum_priority;
static int32_t (*const p___android_log_get_minimum_priority)(void) =
        __android_log_get_minimum_priority;
/* Uses an enumerator and not NULL, so this line needs both the type name and the constant to exist
   in the log header. */
static const android_LogPriority t_priority = ANDROID_LOG_INFO;
static const log_id_t t_logId = LOG_ID_MAIN;

/* Host test hooks. */
static void (*const p_ABinderHost_setParcelWriteLimit)(AParcel*, int32_t) =
        ABinderHost_setParcelWriteLimit;
static int64_t (*const p_ABinderHost_liveBinderCount)(void) = ABinderHost_liveBinderCount;
static int64_t (*const p_ABinderHost_liveParcelCount)(void) = ABinderHost_liveParcelCount;
static int64_t (*const p_ABinderHost_liveStatusCount)(void) = ABinderHost_liveStatusCount;
/* Takes one binder and returns another of the same type. The two are separate objects for the
   caller, and the second is what AIBinder_isRemote is meant to tell apart from a local one. */
static AIBinder* (*const p_ABinderHost_newLoopbackRemote)(AIBinder*) =
        ABinderHost_newLoopbackRemote;

/* Host shell commands. */
static binder_status_t (*const p_ABinderHost_shellCommand)(AIBinder*, int, int, int,
                                                           const char* const*, uint32_t,
                                                           binder_status_t*) =
        ABinderHost_shellCommand;

/* The typedef names a caller may use for the callbacks. */
static const AParcel_stringAllocator t_string = NULL;
/* As with the other typedef constants, the NULL makes no statement about parameters; it keeps the
   public callback names compiling for callers who declare their own variables with them. */
static const AParcel_int32ArrayAllocator t_int32Array = NULL;
static const AParcel_parcelableArrayAllocator t_parcelableArray = NULL;
static const AParcel_writeParcelableElement t_writeElement = NULL;
static const AParcel_readParcelableElement t_readElement = NULL;
/* The create, destroy and transact names match the three callbacks that AIBinder_Class_define
   takes, in that order. */
static const AIBinder_Class_onCreate t_onCreate = NULL;
static const AIBinder_Class_onDestroy t_onDestroy = NULL;
static const AIBinder_Class_onTransact t_onTransact = NULL;

/* Holds the addresses of the pointer variables, not the function addresses themselves: ISO C does
   not define converting a function pointer to void*, but an object address converts freely.
   Listing a constant here also gives it a use, so the compiler does not warn about an unused
   static. A new p_ or t_ constant needs an entry as well. */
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
        (const void*)&p_ABinderHost_newLoopbackRemote, (const void*)&p_ABinderHost_shellCommand,
        (const void*)&p_AServiceManager_addService, (const void*)&p_AServiceManager_checkService,
        (const void*)&p_AServiceManager_getService,
        (const void*)&p_AServiceManager_registerLazyService,
        (const void*)&p_AServiceManager_waitForService,
        (const void*)&p_AServiceManager_registerForServiceNotifications,
        (const void*)&p_AServiceManager_NotificationRegistration_delete,
        (const void*)&p_AServiceManager_isDeclared,
        (const void*)&p_AServiceManager_forEachDeclaredInstance, (const void*)&t_onRegister,
        (const void*)&p_ABinderProcess_startThreadPool,
        (const void*)&p_ABinderProcess_setThreadPoolMaxThreadCount,
        (const void*)&p_ABinderProcess_isThreadPoolStarted,
        (const void*)&p_ABinderProcess_joinThreadPool, (const void*)&p_ABinderProcess_setupPolling,
        (const void*)&p_ABinderProcess_handlePolledCommands,
        (const void*)&t_string,
        (const void*)&t_int32Array, (const void*)&t_parcelableArray, (const void*)&t_writeElement,
        (const void*)&t_readElement, (const void*)&t_onCreate, (const void*)&t_onDestroy,
        (const void*)&t_onTransact,
        (const void*)&p_AIBinder_Class_disableInterfaceTokenHeader,
        (const void*)&p_AIBinder_Class_setTransactionCodeToFunctionNameMap,
        (const void*)&p_AIBinder_isHandlingTransaction,
        (const void*)&p_AIBinder_getCallingSid,
        (const void*)&p_AIBinder_setRequestingSid,
        (const void*)&p_AIBinder_setMinSchedulerPolicy,
        (const void*)&p_AIBinder_setInheritRt,
        (const void*)&p_AIBinder_setExtension,
        (const void*)&p_AIBinder_getExtension,
        (const void*)&p_AIBinder_lt,
        (const void*)&p_AIBinder_Weak_clone,
        (const void*)&p_AIBinder_Weak_lt,
        (const void*)&p_AIBinder_DeathRecipient_setOnUnlinked,
        (const void*)&p_AIBinder_markVendorStability,
        (const void*)&p_AIBinder_forceDowngradeToLocalStability,
        (const void*)&t_onUnlinked,
        (const void*)&p___android_log_write,
        (const void*)&p___android_log_print,
        (const void*)&p___android_log_vprint,
        (const void*)&p___android_log_assert,
        (const void*)&p___android_log_buf_write,
        (const void*)&p___android_log_is_loggable,
        (const void*)&p___android_log_is_loggable_len,
        (const void*)&p___android_log_set_minimum_priority,
        (const void*)&p___android_log_get_minimum_priority,
        (const void*)&t_priority, (const void*)&t_logId,
        (const void*)&p_AParcel_writeUint32,
        (const void*)&p_AParcel_readUint32,
        (const void*)&p_AParcel_writeInt64,
        (const void*)&p_AParcel_readInt64,
        (const void*)&p_AParcel_writeUint64,
        (const void*)&p_AParcel_readUint64,
        (const void*)&p_AParcel_writeFloat,
        (const void*)&p_AParcel_readFloat,
        (const void*)&p_AParcel_writeDouble,
        (const void*)&p_AParcel_readDouble,
        (const void*)&p_AParcel_writeBool,
        (const void*)&p_AParcel_readBool,
        (const void*)&p_AParcel_writeChar,
        (const void*)&p_AParcel_readChar,
        (const void*)&p_AParcel_writeByte,
        (const void*)&p_AParcel_readByte,
        (const void*)&p_AParcel_writeUint32Array,
        (const void*)&p_AParcel_readUint32Array,
        (const void*)&p_AParcel_writeInt64Array,
        (const void*)&p_AParcel_readInt64Array,
        (const void*)&p_AParcel_writeUint64Array,
        (const void*)&p_AParcel_readUint64Array,
        (const void*)&p_AParcel_writeFloatArray,
        (const void*)&p_AParcel_readFloatArray,
        (const void*)&p_AParcel_writeDoubleArray,
        (const void*)&p_AParcel_readDoubleArray,
        (const void*)&p_AParcel_writeCharArray,
        (const void*)&p_AParcel_readCharArray,
        (const void*)&p_AParcel_writeByteArray,
        (const void*)&p_AParcel_readByteArray,
        (const void*)&p_AParcel_writeBoolArray,
        (const void*)&p_AParcel_readBoolArray,
        (const void*)&p_AParcel_writeStringArray,
        (const void*)&p_AParcel_readStringArray,
        (const void*)&p_AParcel_writeParcelFileDescriptor,
        (const void*)&p_AParcel_readParcelFileDescriptor,
        (const void*)&p_AParcel_appendFrom,
        (const void*)&p_AParcel_getAllowFds,
        (const void*)&t_uint32ArrayAllocator,
        (const void*)&t_int64ArrayAllocator,
        (const void*)&t_uint64ArrayAllocator,
        (const void*)&t_floatArrayAllocator,
        (const void*)&t_doubleArrayAllocator,
        (const void*)&t_charArrayAllocator,
        (const void*)&t_byteArrayAllocator,
        (const void*)&t_boolArrayAllocator,
        (const void*)&t_boolArrayGetter,
        (const void*)&t_boolArraySetter,
        (const void*)&t_stringArrayAllocator,
        (const void*)&t_stringArrayElementAllocator,
        (const void*)&t_stringArrayElementGetter,
};

/* Runs after the compile-time checks have already passed. The exit code is the test result: 0 for
   success and 1 for failure. */
int main(void) {
    /* Calling one through its pointer proves the symbols resolve at run time as well. */
    AStatus* ok = p_AStatus_newOk();
    /* The answer is saved as an int before the status is deleted, because the object must not be
       read after that. */
    int failed = !p_AStatus_isOk(ok);
    /* Deleting comes before the report so that the success and failure paths both release the
       status. */
    p_AStatus_delete(ok);
    if (failed) fputs("AStatus_newOk is not OK\n", stderr);
    /* The |= keeps an earlier failure: 1 | 0 stays 1 even if each entry is fine. Reading the table
       here also counts as its use, which in turn keeps the constants listed in it in use. */
    for (size_t i = 0; i < sizeof(kAll) / sizeof(kAll[0]); ++i) failed |= kAll[i] == NULL;
    return failed;
}
