// The binder object behind the C API.
//
// AIBinder is polymorphic: LocalBinder runs its class's hooks in this process, RemoteBinder
// forwards everything to a RemotePeer. A transport plugs in by implementing RemotePeer for one
// binder on the far side (send a transaction, report liveness, call deathLinks().binderDied()
// when the far side goes away) and wrapping it with newRemoteBinder(); received local binders go
// into a parcel's object table as they are, remote handles as such wrapped binders. While it runs
// an incoming transaction on a local binder it sets the caller's credentials with
// CallingIdentityScope.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parcel_internal.h"

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate onCreate = nullptr;
    AIBinder_Class_onDestroy onDestroy = nullptr;
    AIBinder_Class_onTransact onTransact = nullptr;
    AIBinder_onDump onDump = nullptr;
    AIBinder_handleShellCommand handleShellCommand = nullptr;
    // Cleared by AIBinder_Class_disableInterfaceTokenHeader: no token written, none checked.
    bool interfaceToken = true;
    // The descriptor as the string item a request starts with (length word, bytes, terminator,
    // padding), made once: every request copies it whole and every incoming one is compared
    // with it whole. Empty for a descriptor too long to travel, which takes the general paths.
    std::string tokenItem;
    std::vector<std::string> functionNames;
};

namespace hostbinder {

class RemotePeer;

// The platform's own transaction codes, outside the user range.
constexpr transaction_code_t kPingTransaction = 0x5f504e47;       // '_PNG'
constexpr transaction_code_t kInterfaceTransaction = 0x5f4e5446;  // '_NTF'
constexpr transaction_code_t kDumpTransaction = 0x5f444d50;       // '_DMP'
constexpr transaction_code_t kExtensionTransaction = 0x5f455854;  // '_EXT'
// The device NDK's public headers name no shell-command code, so the platform reserves its own.
constexpr transaction_code_t kShellCommandTransaction = 0x5f434d44;  // '_CMD'

// Recorded, never enforced: the host has no partitions.
enum class Stability : uint8_t { kLocal, kVendor, kVintf };

constexpr binder_flags_t kAllowedFlags =
        static_cast<binder_flags_t>(FLAG_ONEWAY) | static_cast<binder_flags_t>(FLAG_PRIVATE_VENDOR);

// Shared by a binder and its weak references, so that a weak reference can tell, without
// touching the binder, whether it is still alive.
struct ControlBlock {
    explicit ControlBlock(AIBinder* owner) : binder(owner) {}
    std::atomic<int32_t> strong{1};
    AIBinder* const binder;
};

}  // namespace hostbinder

struct AIBinder {
    explicit AIBinder(const AIBinder_Class* clazz);
    virtual ~AIBinder();
    AIBinder(const AIBinder&) = delete;
    AIBinder& operator=(const AIBinder&) = delete;

    void incStrong();
    void decStrong();
    int32_t strongCount() const;
    const std::shared_ptr<hostbinder::ControlBlock>& control() const { return mControl; }

    const AIBinder_Class* getClass() const { return mClass.load(std::memory_order_acquire); }

    virtual bool isRemote() const = 0;
    virtual bool isAlive() const = 0;
    virtual void* userData() const { return nullptr; }
    // The far side of a remote binder, so that a transport recognises its own binders when they
    // are sent back to it; null for a local binder.
    virtual hostbinder::RemotePeer* remotePeer() const { return nullptr; }
    virtual bool associateClass(const AIBinder_Class* clazz) = 0;
    // request is positioned at its start; reply is empty. Flags are already validated.
    virtual binder_status_t transact(transaction_code_t code, const AParcel& request,
                                     AParcel* reply, binder_flags_t flags) = 0;
    virtual binder_status_t ping() = 0;
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs) = 0;
    virtual binder_status_t linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) = 0;
    virtual binder_status_t unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) = 0;
    // The extension binder as a strong reference for the caller, or null.
    virtual binder_status_t getExtension(AIBinder** extension) = 0;
    // Whether a request to this binder may carry file descriptors; fixed at creation, read on
    // every prepared transaction.
    bool acceptsDescriptors() const { return mAcceptsDescriptors; }

    std::atomic<hostbinder::Stability> stability{hostbinder::Stability::kLocal};
    // Kept for a device's sake only: nothing here reads them.
    std::atomic<bool> requestingSid{false};
    std::atomic<bool> inheritRt{false};
    std::atomic<int> minSchedulerPolicy{0};
    std::atomic<int> minSchedulerPriority{0};

protected:
    // The class is set at most once: at creation or by a successful association.
    bool adoptClass(const AIBinder_Class* clazz);
    bool mAcceptsDescriptors = true;

private:
    std::shared_ptr<hostbinder::ControlBlock> mControl;
    std::atomic<const AIBinder_Class*> mClass;
};

struct AIBinder_Weak {
    std::shared_ptr<hostbinder::ControlBlock> control;
};

namespace hostbinder {

// A death recipient outlives its AIBinder_DeathRecipient handle while links still name it, so a
// late notification finds a disabled callback instead of freed memory.
struct DeathCallback {
    explicit DeathCallback(AIBinder_DeathRecipient_onBinderDied fn) : onBinderDied(fn) {}
    AIBinder_DeathRecipient_onBinderDied onBinderDied;
    std::atomic<AIBinder_DeathRecipient_onBinderUnlinked> onUnlinked{nullptr};
    std::atomic<bool> enabled{true};

    // The link with this cookie is gone for good.
    void unlinked(void* cookie) const {
        AIBinder_DeathRecipient_onBinderUnlinked fn = onUnlinked.load(std::memory_order_acquire);
        if (fn != nullptr && enabled.load(std::memory_order_acquire)) fn(cookie);
    }
};

}  // namespace hostbinder

struct AIBinder_DeathRecipient {
    std::shared_ptr<hostbinder::DeathCallback> callback;
};

namespace hostbinder {

// The links of one remote binder. binderDied() fires every live link once and refuses new ones.
class DeathLinks {
public:
    DeathLinks() = default;
    // Links that outlive the binder end with it: their recipients hear they are unlinked.
    ~DeathLinks();
    DeathLinks(const DeathLinks&) = delete;
    DeathLinks& operator=(const DeathLinks&) = delete;

    binder_status_t link(AIBinder_DeathRecipient* recipient, void* cookie);
    binder_status_t unlink(AIBinder_DeathRecipient* recipient, void* cookie);
    void binderDied();

private:
    struct Link {
        std::shared_ptr<DeathCallback> callback;
        void* cookie;
    };
    std::mutex mMutex;
    std::vector<Link> mLinks;
    bool mDead = false;
};

// One binder on the far side of a transport.
class RemotePeer {
public:
    virtual ~RemotePeer() = default;
    // Delivers a transaction. request is positioned at its start; reply is empty. The result is
    // the far side's transaction status; reply holds its bytes and objects when it is STATUS_OK.
    virtual binder_status_t transact(transaction_code_t code, const AParcel& request,
                                     AParcel* reply, binder_flags_t flags) = 0;
    virtual bool isAlive() const = 0;
    // Whether requests to the far side may carry file descriptors: a transport says so once it
    // carries the parcel's descriptor table (parcel_internal.h). Until then such requests refuse
    // descriptors with STATUS_FDS_NOT_ALLOWED instead of losing them.
    virtual bool carriesDescriptors() const { return false; }
    // Dumping needs the descriptor carried to the far side, which a byte-only parcel cannot.
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_INVALID_OPERATION;
    }
    DeathLinks& deathLinks() { return mDeathLinks; }

private:
    DeathLinks mDeathLinks;
};

// A new remote binder (one strong reference for the caller) whose calls go to peer.
AIBinder* newRemoteBinder(std::shared_ptr<RemotePeer> peer);

// The credentials AIBinder_getCallingUid/Pid report on this thread while the scope lives.
class CallingIdentityScope {
public:
    // descriptors: whether the way back to the caller carries file descriptors; a reply to a
    // caller it does not refuses them (STATUS_FDS_NOT_ALLOWED) rather than losing them.
    CallingIdentityScope(uid_t uid, pid_t pid, bool descriptors = false);
    ~CallingIdentityScope();
    CallingIdentityScope(const CallingIdentityScope&) = delete;
    CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

private:
    struct Identity {
        bool set;
        uid_t uid;
        pid_t pid;
        bool descriptors;
    };
    Identity mPrevious;
    friend uid_t callingUid();
    friend pid_t callingPid();
    friend bool handlingTransaction();
// False when the transaction about to run came from a caller whose transport cannot carry
// descriptors back. Read once per transaction: calls the service makes from inside it see true.
bool takeCallerDescriptorsFlag();
    friend bool takeCallerDescriptorsFlag();
    // Static TLS, read on every transaction: the general model's lookup would cost more than the
    // check it serves.
    [[gnu::tls_model("initial-exec")]] static thread_local Identity current;
};

uid_t callingUid();
pid_t callingPid();
// True while a CallingIdentityScope lives on this thread: a transaction from another binder.
bool handlingTransaction();
// False when the transaction about to run came from a caller whose transport cannot carry
// descriptors back. Read once per transaction: calls the service makes from inside it see true.
bool takeCallerDescriptorsFlag();

// Answers a shell-command transaction on a local binder: parses the request, runs the class's
// hook and writes its status into reply (shell_command.cpp).
binder_status_t serveShellCommand(AIBinder* binder, const AParcel& request, AParcel* reply);

}  // namespace hostbinder
