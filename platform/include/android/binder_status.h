/*
 * Status codes and status objects of the binder NDK.
 *
 * A binder_status_t is a transport-level code (0 is success). An AStatus carries the result of an
 * interface operation: an exception code, and for EX_TRANSACTION_FAILED the transport code, for
 * EX_SERVICE_SPECIFIC a service-defined error, and optionally a message.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t binder_status_t;

enum {
    STATUS_OK = 0,
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -12,
    STATUS_INVALID_OPERATION = -38,
    STATUS_BAD_VALUE = -22,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -2,
    STATUS_PERMISSION_DENIED = -1,
    STATUS_NO_INIT = -19,
    STATUS_ALREADY_EXISTS = -17,
    STATUS_DEAD_OBJECT = -32,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -75,
    STATUS_NOT_ENOUGH_DATA = -61,
    STATUS_WOULD_BLOCK = -11,
    STATUS_TIMED_OUT = -110,
    STATUS_UNKNOWN_TRANSACTION = -74,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

typedef int32_t binder_exception_t;

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
};

struct AStatus;
typedef struct AStatus AStatus;

AStatus* AStatus_newOk(void);
AStatus* AStatus_fromExceptionCode(binder_exception_t exception);
AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message);
AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char* message);
/* 0 gives an OK status; any other code an EX_TRANSACTION_FAILED status that carries it. */
AStatus* AStatus_fromStatus(binder_status_t status);

bool AStatus_isOk(const AStatus* status);
binder_exception_t AStatus_getExceptionCode(const AStatus* status);
int32_t AStatus_getServiceSpecificError(const AStatus* status);
binder_status_t AStatus_getStatus(const AStatus* status);
/* Never null: an empty text when the status has no message. Owned by the status. */
const char* AStatus_getMessage(const AStatus* status);

/* A readable description; release it with AStatus_deleteDescription. The form is
 * "Status(<exception code>, <exception name>)", followed by ": '<detail>'" when there is one: the
 * error for EX_SERVICE_SPECIFIC and the status name for EX_TRANSACTION_FAILED, then the message
 * after ": ". E.g. "Status(-8, EX_SERVICE_SPECIFIC): '5: message'",
 * "Status(-129, EX_TRANSACTION_FAILED): 'UNKNOWN_TRANSACTION'". */
const char* AStatus_getDescription(const AStatus* status);
void AStatus_deleteDescription(const char* description);

/* Null is accepted. */
void AStatus_delete(AStatus* status);

#ifdef __cplusplus
}
#endif
