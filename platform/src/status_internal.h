// The status object behind the C API; the parcel's status header reads and writes its fields.
#pragma once

#include <android/binder_status.h>

#include <cstring>
#include <memory>
#include <string>

namespace hostbinder {
// A status's message. Not a std::string: the shared statuses are made at compile time, and not
// every compiler the platform builds with can make a std::string then.
class StatusMessage {
public:
    constexpr StatusMessage() = default;
    explicit StatusMessage(const std::string& text) : mSize(text.size()) {
        if (mSize == 0) return;
        mText.reset(new char[mSize + 1]);
        std::memcpy(mText.get(), text.c_str(), mSize + 1);
    }
    const char* c_str() const { return mText != nullptr ? mText.get() : ""; }
    const char* data() const { return c_str(); }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    std::string str() const { return std::string(c_str(), mSize); }

private:
    std::unique_ptr<char[]> mText;
    size_t mSize = 0;
};
}  // namespace hostbinder

struct AStatus {
    AStatus(binder_exception_t exceptionCode, int32_t serviceSpecificError,
            binder_status_t transportStatus, const std::string& text);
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
    const hostbinder::StatusMessage message;
};

namespace hostbinder {
// A status from header fields read off the wire; null only when memory runs out.
AStatus* newStatusFromHeader(binder_exception_t exception, int32_t serviceSpecific,
                             std::string message);
}  // namespace hostbinder
