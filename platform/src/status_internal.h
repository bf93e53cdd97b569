// The status object behind the C API; the parcel's status header reads and writes its fields.
#pragma once

#include <android/binder_status.h>

#include <string>

struct AStatus {
    AStatus(binder_exception_t exceptionCode, int32_t serviceSpecificError,
            binder_status_t transportStatus, std::string text);
    ~AStatus();
    // A status made at compile time and never counted live: the shared ones of status.cpp.
    struct Shared {};
    constexpr AStatus(Shared, binder_exception_t exceptionCode, binder_status_t transportStatus)
        : exception(exceptionCode), serviceSpecific(0), transport(transportStatus) {}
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
