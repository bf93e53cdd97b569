/*
 * Owning holders for the NDK's C objects: binders, statuses, parcels, weak binders and file
 * descriptors. Each holds one resource or none and releases it when replaced or destroyed.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hostbinder/shared_status.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ndk {

namespace internal {
// Misuse of an owning holder is a bug in the caller, not bad input: stop at once.
[[noreturn]] inline void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}
}  // namespace internal

/** Owns one strong reference to a binder, or none. */
class SpAIBinder {
public:
    SpAIBinder() = default;
    SpAIBinder(std::nullptr_t) : SpAIBinder() {}
    /** Takes over a strong reference that the caller owns (adds none). */
    explicit SpAIBinder(AIBinder* binder) : mBinder(binder) {}
    SpAIBinder(const SpAIBinder& other) : mBinder(other.mBinder) { AIBinder_incStrong(mBinder); }
    SpAIBinder(SpAIBinder&& other) noexcept : mBinder(other.release()) {}
    ~SpAIBinder() { set(nullptr); }

    SpAIBinder& operator=(const SpAIBinder& other) {
        if (this != &other) {
            AIBinder_incStrong(other.mBinder);
            set(other.mBinder);
        }
        return *this;
    }
    SpAIBinder& operator=(SpAIBinder&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    /** Drops the held reference and takes over binder's. */
    void set(AIBinder* binder) {
        AIBinder* old = *const_cast<AIBinder* volatile*>(&mBinder);
        if (old != nullptr) AIBinder_decStrong(old);
        // Another thread replacing the binder while this one released it would leak or
        // double-release a reference; the holder is not meant to be shared unguarded.
        if (old != *const_cast<AIBinder* volatile*>(&mBinder)) internal::fatal("Race detected.");
        mBinder = binder;
    }
    /** Gives up ownership without releasing. */
    AIBinder* release() {
        AIBinder* binder = mBinder;
        mBinder = nullptr;
        return binder;
    }
    AIBinder* get() const { return mBinder; }
    /**
     * The slot itself, for the C API to read or fill. Nothing is dropped first, as on a device:
     * whoever writes a new binder into it takes over the reference it replaces.
     */
    AIBinder** getR() { return &mBinder; }

    bool operator==(const SpAIBinder& rhs) const { return get() == rhs.get(); }
    bool operator!=(const SpAIBinder& rhs) const { return get() != rhs.get(); }
    bool operator<(const SpAIBinder& rhs) const { return get() < rhs.get(); }
    bool operator<=(const SpAIBinder& rhs) const { return get() <= rhs.get(); }
    bool operator>(const SpAIBinder& rhs) const { return get() > rhs.get(); }
    bool operator>=(const SpAIBinder& rhs) const { return get() >= rhs.get(); }

private:
    AIBinder* mBinder = nullptr;
};

namespace impl {

/** Owns one resource T, released with Destroy; Default is the empty value. */
template <typename T, void (*Destroy)(T), T Default>
class ScopedAResource {
public:
    explicit ScopedAResource(T t = Default) : mT(t) {}
    ~ScopedAResource() { set(Default); }
    ScopedAResource(const ScopedAResource&) = delete;
    ScopedAResource& operator=(const ScopedAResource&) = delete;
    ScopedAResource(ScopedAResource&& other) noexcept : mT(other.release()) {}
    ScopedAResource& operator=(ScopedAResource&& other) noexcept {
        if (this != &other) set(other.release());
        return *this;
    }

    void set(T t) {
        if (t == mT) return;
        if (mT != Default) Destroy(mT);
        mT = t;
    }
    T get() const { return mT; }
    T release() {
        T t = mT;
        mT = Default;
        return t;
    }
    /**
     * The slot itself, as on a device: a call that takes what it holds (AIBinder_transact takes
     * the prepared request) or fills it in takes over what it replaces; nothing is released here.
     */
    T* getR() { return &mT; }

    bool operator==(const ScopedAResource& rhs) const { return mT == rhs.mT; }
    bool operator!=(const ScopedAResource& rhs) const { return mT != rhs.mT; }

private:
    T mT;
};

}  // namespace impl

/** Owns a parcel. */
class ScopedAParcel : public impl::ScopedAResource<AParcel*, AParcel_delete, nullptr> {
public:
    explicit ScopedAParcel(AParcel* parcel = nullptr) : ScopedAResource(parcel) {}
    ScopedAParcel(ScopedAParcel&&) = default;
    ScopedAParcel& operator=(ScopedAParcel&&) = default;
};

namespace internal {
// Host only: the platform's shared OK status needs no call to be dropped
// (hostbinder/shared_status.h).
inline void deleteStatus(AStatus* status) {
    if (status != ABinderHost_okStatus) AStatus_delete(status);
}
}  // namespace internal

/** Owns a status: the result of every interface operation. Results are valid only when OK. */
class ScopedAStatus : public impl::ScopedAResource<AStatus*, internal::deleteStatus, nullptr> {
public:
    explicit ScopedAStatus(AStatus* status = nullptr) : ScopedAResource(status) {}
    ScopedAStatus(ScopedAStatus&&) = default;
    ScopedAStatus& operator=(ScopedAStatus&&) = default;

    // An empty holder never reports success: a status that was never set is no result at all.
    // The shared OK status is recognised without a call into the platform.
    bool isOk() const {
        return get() == ABinderHost_okStatus || (get() != nullptr && AStatus_isOk(get()));
    }
    binder_exception_t getExceptionCode() const {
        return get() == nullptr ? EX_TRANSACTION_FAILED : AStatus_getExceptionCode(get());
    }
    int32_t getServiceSpecificError() const {
        return get() == nullptr ? 0 : AStatus_getServiceSpecificError(get());
    }
    binder_status_t getStatus() const {
        return get() == nullptr ? STATUS_UNKNOWN_ERROR : AStatus_getStatus(get());
    }
    const char* getMessage() const { return get() == nullptr ? "" : AStatus_getMessage(get()); }
    std::string getDescription() const {
        if (get() == nullptr) return "Status(empty)";
        const char* text = AStatus_getDescription(get());
        std::string description(text);
        AStatus_deleteDescription(text);
        return description;
    }

    // What AStatus_newOk returns, without the call.
    static ScopedAStatus ok() { return ScopedAStatus(ABinderHost_okStatus); }
    static ScopedAStatus fromStatus(binder_status_t status) {
        return ScopedAStatus(AStatus_fromStatus(status));
    }
    static ScopedAStatus fromExceptionCode(binder_exception_t exception) {
        return ScopedAStatus(AStatus_fromExceptionCode(exception));
    }
    static ScopedAStatus fromExceptionCodeWithMessage(binder_exception_t exception,
                                                      const char* message) {
        return ScopedAStatus(AStatus_fromExceptionCodeWithMessage(exception, message));
    }
    static ScopedAStatus fromServiceSpecificError(int32_t serviceSpecific) {
        return ScopedAStatus(AStatus_fromServiceSpecificError(serviceSpecific));
    }
    static ScopedAStatus fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                             const char* message) {
        return ScopedAStatus(AStatus_fromServiceSpecificErrorWithMessage(serviceSpecific, message));
    }
};

/** Owns a weak binder reference. */
class ScopedAIBinder_Weak
    : public impl::ScopedAResource<AIBinder_Weak*, AIBinder_Weak_delete, nullptr> {
public:
    explicit ScopedAIBinder_Weak(AIBinder_Weak* weak = nullptr) : ScopedAResource(weak) {}
    ScopedAIBinder_Weak(ScopedAIBinder_Weak&&) = default;
    ScopedAIBinder_Weak& operator=(ScopedAIBinder_Weak&&) = default;

    /** A strong reference to the binder, or an empty holder once it is gone. */
    SpAIBinder promote() const { return SpAIBinder(AIBinder_Weak_promote(get())); }
};

/** Owns a death recipient. */
class ScopedAIBinder_DeathRecipient
    : public impl::ScopedAResource<AIBinder_DeathRecipient*, AIBinder_DeathRecipient_delete,
                                   nullptr> {
public:
    explicit ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient* recipient = nullptr)
        : ScopedAResource(recipient) {}
    ScopedAIBinder_DeathRecipient(ScopedAIBinder_DeathRecipient&&) = default;
    ScopedAIBinder_DeathRecipient& operator=(ScopedAIBinder_DeathRecipient&&) = default;
};

namespace internal {
inline void closeFd(int fd) { ::close(fd); }
}  // namespace internal

/** Owns a file descriptor; -1 is none. */
class ScopedFileDescriptor : public impl::ScopedAResource<int, internal::closeFd, -1> {
public:
    explicit ScopedFileDescriptor(int fd = -1) : ScopedAResource(fd) {}
    ScopedFileDescriptor(ScopedFileDescriptor&&) = default;
    ScopedFileDescriptor& operator=(ScopedFileDescriptor&&) = default;

    /** A holder of a new descriptor for the same file; an empty one if there is none or dup fails. */
    ScopedFileDescriptor dup() const {
        return ScopedFileDescriptor(get() < 0 ? -1 : ::dup(get()));
    }

    // Ordered by descriptor number, so that holders can key ordered containers.
    bool operator==(const ScopedFileDescriptor& rhs) const { return get() == rhs.get(); }
    bool operator!=(const ScopedFileDescriptor& rhs) const { return get() != rhs.get(); }
    bool operator<(const ScopedFileDescriptor& rhs) const { return get() < rhs.get(); }
    bool operator<=(const ScopedFileDescriptor& rhs) const { return get() <= rhs.get(); }
    bool operator>(const ScopedFileDescriptor& rhs) const { return get() > rhs.get(); }
    bool operator>=(const ScopedFileDescriptor& rhs) const { return get() >= rhs.get(); }
};

}  // namespace ndk
