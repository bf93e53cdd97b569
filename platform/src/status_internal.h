// The status object behind the C API; the parcel's status header reads and writes its fields.
#pragma once

#include <android/binder_status.h>

#include <string>

struct AStatus {
    // An OK status: the one every successful call makes, so it skips the text altogether.
    AStatus();
    AStatus(binder_exception_t exceptionCode, int32_t serviceSpecificError,
            binder_status_t transportStatus, std::string text);
    ~AStatus();
    AStatus(const AStatus&) = delete;
    AStatus& operator=(const AStatus&) = delete;

    // Invariant: transport is non-zero exactly when exception is EX_TRANSACTION_FAILED, and
    // serviceSpecific is non-zero only for EX_SERVICE_SPECIFIC.
    const binder_exception_t exception;
    const int32_t serviceSpecific;
    const binder_status_t transport;
    const std::string message;
};

namespace hostbinder {
// A status from header fields read off the wire; null only when memory runs out.
AStatus* newStatusFromHeader(binder_exception_t exception, int32_t serviceSpecific,
                             std::string message);
}  // namespace hostbinder
