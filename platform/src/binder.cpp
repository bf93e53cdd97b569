/*
 * Implements binder objects and the C calls that create, share and call them. AIBinder is a
 * reference-counted base with two forms here: LocalBinder runs the callbacks of its class in this
 * process, and RemoteBinder forwards to a RemotePeer. A call starts in
 * AIBinder_prepareTransaction, which ties a parcel to one binder and writes the interface token;
 * AIBinder_transact then takes that parcel over and hands it to the binder's transact, where a
 * local binder checks the token before the class sees the request. Weak references share the
 * binder's control block, and a thread-local identity tells a handler who is calling.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "binder_internal.h"
#include "guard.h"
#include "hostbinder/test_hooks.h"

using hostbinder::ControlBlock;
using hostbinder::guardPointer;
using hostbinder::guardStatus;

// --- common base ---------------------------------------------------------------------------

AIBinder::AIBinder(const AIBinder_Class* clazz)
    : mControl(std::make_shared<ControlBlock>(this)), mClass(clazz) {
    hostbinder::liveBinders.up();
}

AIBinder::~AIBinder() { hostbinder::liveBinders.down(); }

// Relaxed order is enough because the caller already owns a reference: the count is at least 1 and
// cannot reach zero during the call. A holder without a strong reference must go through
// AIBinder_Weak_promote instead.
void AIBinder::incStrong() { mControl->strong.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. The
// caller must not touch the binder afterwards, as the delete may already have happened here or on
// another thread.
void AIBinder::decStrong() {
    // acq_rel: the thread that deletes must see every other owner's writes to the binder.
    if (mControl->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// A snapshot for debugging: other threads may change the count before the caller looks at it, so
// no decision about lifetime may rest on it.
int32_t AIBinder::strongCount() const { return mControl->strong.load(std::memory_order_relaxed); }

// The class can be set once and never replaced. When the exchange fails, expected holds the class
// that was there first, so two threads that adopt the same class both get true, while a thread
// that lost to a different class gets false.
bool AIBinder::adoptClass(const AIBinder_Class* clazz) {
    const AIBinder_Class* expected = nullptr;
    if (mClass.compare_exchange_strong(expected, clazz, std::memory_order_acq_rel)) return true;
    return expected == clazz;
}

namespace hostbinder {

namespace {

// A strong reference held by the platform itself.
class StrongRef {
public:
    explicit StrongRef(AIBinder* binder) : mBinder(binder) { mBinder->incStrong(); }
    ~StrongRef() { mBinder->decStrong(); }
    StrongRef(const StrongRef&) = delete;
    StrongRef& operator=(const StrongRef&) = delete;
    AIBinder* get() const { return mBinder; }

private:
    AIBinder* mBinder;
};

bool isUserCode(transaction_code_t code) {
    return code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
}

// The token item but its padding in one comparison, which is all the string comparison checks
// (length, bytes, terminator); a request that differs gets that comparison, whose answer decides.
bool tokenMatches(const AIBinder_Class& clazz, const AParcel& request) {
    // The comparison covers the length word, the text and its terminator, for example 4 + 7 + 1 =
    // 12 bytes for a descriptor of 7 characters, while the item's full size, padding included, is
    // passed as the amount to skip. The item is empty for a very long descriptor, which then takes
    // the string comparison.
    if (!clazz.tokenItem.empty() &&
        request.skipIfEqual(clazz.tokenItem.data(), sizeof(int32_t) + clazz.descriptor.size() + 1,
                            clazz.tokenItem.size())) {
        return true;
    }
    return request.readStringEquals(clazz.descriptor);
}

// --- local binders ---------------------------------------------------------------------------

class LocalBinder final : public AIBinder {
public:
    // onCreate runs inside the constructor, once per binder, and its result stays the user data
    // until onDestroy receives it.
    LocalBinder(const AIBinder_Class* clazz, void* args)
        : AIBinder(clazz), mUserData(clazz->onCreate(args)) {}
    ~LocalBinder() override {
        // The destroy hook runs while the extension is still held; that reference is dropped only
        // afterwards.
        getClass()->onDestroy(mUserData);
        if (mExtension != nullptr) mExtension->decStrong();
    }

    binder_status_t getExtension(AIBinder** extension) override {
        // The reference is taken under the lock, otherwise setExtension on another thread could
        // release the extension between the read and incStrong. The caller owns the reference it
        // gets; a binder without an extension gives null with STATUS_OK.
        std::lock_guard<std::mutex> lock(mExtensionMutex);
        if (mExtension != nullptr) mExtension->incStrong();
        *extension = mExtension;
        return STATUS_OK;
    }
    void setExtension(AIBinder* extension) {
        // The new reference is taken before the old one is dropped, so setting the same extension
        // again is harmless: a count of 1 goes to 2 and back to 1 instead of touching zero.
        extension->incStrong();
        AIBinder* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(mExtensionMutex);
            old = mExtension;
            mExtension = extension;
        }
        // Outside the lock: the last reference may run a destroy hook that calls back in.
        if (old != nullptr) old->decStrong();
    }

    bool isRemote() const override { return false; }
    bool isAlive() const override { return true; }
    void* userData() const override { return mUserData; }
    // A local binder has its class from creation, so this compares pointers only: another class
    // with an equal descriptor is refused.
    bool associateClass(const AIBinder_Class* clazz) override { return clazz == getClass(); }
    binder_status_t ping() override { return STATUS_OK; }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        // The hook is optional: without one the dump succeeds and writes nothing.
        AIBinder_onDump onDump = getClass()->onDump;
        return onDump == nullptr ? STATUS_OK : onDump(this, fd, args, numArgs);
    }

    // A device refuses death links on its own binders: they cannot die while reachable.
    binder_status_t linkToDeath(AIBinder_DeathRecipient*, void*) override {
        return STATUS_INVALID_OPERATION;
    }
    binder_status_t unlinkToDeath(AIBinder_DeathRecipient*, void*) override {
        return STATUS_INVALID_OPERATION;
    }

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t) override {
        // Codes in the user range go to the class and are the only ones subject to the token
        // check; the platform answers the others itself, so they work without a token.
        if (isUserCode(code)) return dispatchUserCode(code, request, reply);
        switch (code) {
            case kPingTransaction:
                return STATUS_OK;
            case kInterfaceTransaction:
                // This is the answer RemoteBinder::remoteDescriptor asks for when a client
                // associates a class.
                return reply->writeString(getClass()->descriptor.data(),
                                          static_cast<int32_t>(getClass()->descriptor.size()));
            case kDumpTransaction:
                // A dump needs a descriptor to write to, which this parcel cannot carry.
                return STATUS_INVALID_OPERATION;
            case kShellCommandTransaction:
                return serveShellCommand(this, request, reply);
            case kExtensionTransaction: {
                AIBinder* extension = nullptr;
                // getExtension hands over a reference, which keeps the extension alive while it is
                // written even if another thread replaces it; it is given back after the write,
                // whether or not that succeeded. Having no extension is written as a null binder.
                getExtension(&extension);
                binder_status_t status = reply->writeBinder(extension);
                if (extension != nullptr) extension->decStrong();
                return status;
            }
            default:
                return STATUS_UNKNOWN_TRANSACTION;
        }
    }

private:
    binder_status_t dispatchUserCode(transaction_code_t code, const AParcel& request,
                                     AParcel* reply) {
        const AIBinder_Class* clazz = getClass();
        // A mismatch ends the call before onTransact, so the handler never reads arguments meant
        // for another interface. A class that disabled its token header skips the check.
        if (clazz->interfaceToken && !tokenMatches(*clazz, request)) return STATUS_BAD_TYPE;
        // The restriction has to be on the reply before the handler starts writing to it. Taking
        // the flag also resets it, so calls the handler makes to other local binders are not
        // restricted by this caller's limits.
        if (!takeCallerDescriptorsFlag()) reply->setAllowDescriptors(false);
        return clazz->onTransact(this, code, &request, reply);
    }

    void* const mUserData;
    std::mutex mExtensionMutex;
    AIBinder* mExtension = nullptr;
};

// --- remote binders --------------------------------------------------------------------------

class RemoteBinder final : public AIBinder {
public:
    explicit RemoteBinder(std::shared_ptr<RemotePeer> peer)
        : AIBinder(nullptr), mPeer(std::move(peer)) {
        // This must read mPeer and not the parameter: peer was moved from in the initializer list
        // and is null by now.
        mAcceptsDescriptors = mPeer->carriesDescriptors();
    }

    bool isRemote() const override { return true; }
    bool isAlive() const override { return mPeer->isAlive(); }
    RemotePeer* remotePeer() const override { return mPeer.get(); }

    // Asked each time, as the far side may attach one at any moment.
    binder_status_t getExtension(AIBinder** extension) override {
        AParcel request;
        AParcel reply;
        // The far side answers this in the kExtensionTransaction case of LocalBinder::transact.
        // When the call fails, *extension is left untouched.
        binder_status_t status = mPeer->transact(kExtensionTransaction, request, &reply, 0);
        if (status != STATUS_OK) return status;
        reply.setPosition(0);
        return reply.readBinder(extension);
    }

    // The first association needs the far side's descriptor and may block on a transaction; later
    // ones compare class pointers. The descriptor is checked before adopting because adoptClass
    // cannot be undone. If another thread adopts a class in between, adoptClass settles it: true
    // for the same class, false for a different one.
    bool associateClass(const AIBinder_Class* clazz) override {
        const AIBinder_Class* current = getClass();
        if (current != nullptr) return current == clazz;
        std::string descriptor;
        if (!remoteDescriptor(&descriptor) || descriptor != clazz->descriptor) return false;
        return adoptClass(clazz);
    }

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override {
        return mPeer->transact(code, request, reply, flags);
    }

    binder_status_t ping() override { return transactEmpty(kPingTransaction, nullptr); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return mPeer->dump(fd, args, numArgs);
    }
    binder_status_t linkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override {
        return mPeer->deathLinks().link(recipient, cookie);
    }
    binder_status_t unlinkToDeath(AIBinder_DeathRecipient* recipient, void* cookie) override {
        return mPeer->deathLinks().unlink(recipient, cookie);
    }

private:
    // A null replyString means that only the status matters, as for a ping. Otherwise the reply is
    // set back to its start before the string is read from it.
    binder_status_t transactEmpty(transaction_code_t code, std::string* replyString) {
        AParcel request;
        AParcel reply;
        binder_status_t status = mPeer->transact(code, request, &reply, 0);
        if (status != STATUS_OK || replyString == nullptr) return status;
        reply.setPosition(0);
        return reply.readString(replyString);
    }

    // Asked once: a binder's interface cannot change, so later associations use the answer.
    bool remoteDescriptor(std::string* descriptor) {
        // The lock stays held during the transaction, so threads that ask at the same time wait
        // and share one answer. A failed request stores nothing, and the next association asks
        // again.
        std::lock_guard<std::mutex> lock(mDescriptorMutex);
        if (!mDescriptor.has_value()) {
            std::string answer;
            if (transactEmpty(kInterfaceTransaction, &answer) != STATUS_OK) return false;
            mDescriptor = std::move(answer);
        }
        *descriptor = *mDescriptor;
        return true;
    }

    const std::shared_ptr<RemotePeer> mPeer;
    std::mutex mDescriptorMutex;
    std::optional<std::string> mDescriptor;
};

}  // namespace

AIBinder* newRemoteBinder(std::shared_ptr<RemotePeer> peer) {
    return guardPointer([&]() -> AIBinder* { return new RemoteBinder(std::move(peer)); });
}

// --- death links -----------------------------------------------------------------------------

DeathLinks::~DeathLinks() {
    // Links still present here were neither unlinked nor reported dead, as both of those paths
    // remove them first. Each cookie therefore gets its unlinked call once per link.
    for (const Link& link : mLinks) link.callback->unlinked(link.cookie);
}

// The link holds the recipient's shared callback, not the recipient, so it stays valid after the
// recipient is deleted. Linking the same recipient and cookie twice makes two links.
binder_status_t DeathLinks::link(AIBinder_DeathRecipient* recipient, void* cookie) {
    if (recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    std::lock_guard<std::mutex> lock(mMutex);
    // Once binderDied has taken the list, a new link would never be notified, so it is refused
    // instead.
    if (mDead) return STATUS_DEAD_OBJECT;
    mLinks.push_back(Link{recipient->callback, cookie});
    return STATUS_OK;
}

binder_status_t DeathLinks::unlink(AIBinder_DeathRecipient* recipient, void* cookie) {
    if (recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    std::unique_lock<std::mutex> lock(mMutex);
    // Recipient and cookie must both match, and only the first match is removed: a pair linked
    // twice needs two unlinks.
    auto match = std::find_if(mLinks.begin(), mLinks.end(), [&](const Link& link) {
        return link.callback == recipient->callback && link.cookie == cookie;
    });
    // After a death the list is empty, since binderDied took it and link adds no more, so the flag
    // tells a link that went with the binder from one that never existed.
    if (match == mLinks.end()) return mDead ? STATUS_DEAD_OBJECT : STATUS_NAME_NOT_FOUND;
    // Moved out before the erase, which destroys the element; the local copy keeps the callback
    // alive for the call made after unlocking.
    Link removed = std::move(*match);
    mLinks.erase(match);
    lock.unlock();
    // Outside the lock, like the death notification: the callback may link again.
    removed.callback->unlinked(removed.cookie);
    return STATUS_OK;
}

void DeathLinks::binderDied() {
    std::vector<Link> links;
    {
        // Setting the flag and taking the list under one lock leaves no gap: a concurrent link is
        // either in the list and gets notified, or is refused as dead. A second call finds the
        // list empty and notifies nobody.
        std::lock_guard<std::mutex> lock(mMutex);
        mDead = true;
        links.swap(mLinks);
    }
    // Outside the lock: a recipient may link or unlink from its callback.
    for (const Link& link : links) {
        // A deleted recipient has its callback disabled: the death is not reported to it, but
        // unlinked still runs, so the cookie can be released.
        if (link.callback->enabled.load(std::memory_order_acquire)) {
            link.callback->onBinderDied(link.cookie);
        }
        link.callback->unlinked(link.cookie);
    }
}

// --- calling identity ------------------------------------------------------------------------

[[gnu::tls_model("initial-exec")]] thread_local CallingIdentityScope::Identity
        CallingIdentityScope::current{false, 0, 0, true};

// Scopes nest on a thread: each saves the identity it replaces and its destructor puts that back.
// If a call from uid 2000 arrives while the thread serves uid 1000, the handler sees 2000, and
// 1000 again once the inner scope ends. Scopes must therefore end in reverse order on the thread
// that opened them.
CallingIdentityScope::CallingIdentityScope(uid_t uid, pid_t pid, bool descriptors)
    : mPrevious(current) {
    current = Identity{true, uid, pid, descriptors};
}

CallingIdentityScope::~CallingIdentityScope() { current = mPrevious; }

// Outside a transaction the caller is this process itself, so its own uid is reported.
uid_t callingUid() {
    return CallingIdentityScope::current.set ? CallingIdentityScope::current.uid : getuid();
}

pid_t callingPid() {
    return CallingIdentityScope::current.set ? CallingIdentityScope::current.pid : getpid();
}

// LocalBinder::transact opens no scope, so a direct call within the process does not count by
// itself and keeps the identity of whatever transaction surrounds it.
bool handlingTransaction() { return CallingIdentityScope::current.set; }

// Reads the flag and sets it back to true, so it applies to one dispatch only: after a scope
// opened with false, the first call returns false and the next returns true.
bool takeCallerDescriptorsFlag() {
    bool descriptors = CallingIdentityScope::current.descriptors;
    CallingIdentityScope::current.descriptors = true;
    return descriptors;
}

}  // namespace hostbinder

// --- C API -----------------------------------------------------------------------------------

namespace {

// Classes are never freed; the registry only keeps them reachable for leak checkers.
void registerClass(AIBinder_Class* clazz) {
    static std::mutex mutex;
    // The vector is on the heap and never deleted, so no static destructor drops the pointers
    // before a leak checker looks at exit.
    static auto* classes = new std::vector<AIBinder_Class*>();
    std::lock_guard<std::mutex> lock(mutex);
    classes->push_back(clazz);
}

binder_status_t checkFlags(binder_flags_t flags) {
    return (flags & ~hostbinder::kAllowedFlags) != 0 ? STATUS_BAD_VALUE : STATUS_OK;
}

binder_status_t transactTaken(AIBinder* binder, transaction_code_t code,
                              hostbinder::ParcelPtr request, AParcel** out,
                              binder_flags_t flags) {
    // The request is held by value, so each early return below also frees it.
    if (binder == nullptr || request == nullptr || out == nullptr) return STATUS_UNEXPECTED_NULL;
    binder_status_t status = checkFlags(flags);
    if (status != STATUS_OK) return status;
    // The parcel's token and its permission to carry descriptors were chosen for the binder it was
    // prepared for, so it cannot be sent to another.
    if (request->preparedFor != binder) return STATUS_BAD_VALUE;
    // Writing left the position at the end; the receiver has to read from the start, token first.
    request->rewind();
    hostbinder::ParcelPtr reply(hostbinder::newParcel());
    status = binder->transact(code, *request, reply.get(), flags);
    // A one-way call has no reply to hand out: the empty parcel is dropped and *out stays null, as
    // AIBinder_transact set it.
    if (status != STATUS_OK || (flags & FLAG_ONEWAY) != 0) return status;
    reply->rewind();
    *out = reply.release();
    return STATUS_OK;
}

}  // namespace

extern "C" {

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact) {
    if (interfaceDescriptor == nullptr || onCreate == nullptr || onDestroy == nullptr ||
        onTransact == nullptr) {
        return nullptr;
    }
    return guardPointer([&] {
        auto clazz = std::make_unique<AIBinder_Class>();
        clazz->descriptor = interfaceDescriptor;
        const size_t length = clazz->descriptor.size();
        // Longer descriptors leave tokenItem empty, which sends both the writing and the checking
        // of the token to the ordinary string functions.
        if (length < hostbinder::kMaxDataSize / 2) {
            const auto word = static_cast<int32_t>(length);
            // The item is built once in the form a token has in a request: length word, text,
            // terminator, padding. The zero fill supplies the last two, so for "IFoo" the copies
            // write only the word 4 and four characters, starting at offset 4.
            clazz->tokenItem.assign(sizeof(word) + hostbinder::padded(length + 1), '\0');
            std::memcpy(clazz->tokenItem.data(), &word, sizeof(word));
            std::memcpy(clazz->tokenItem.data() + sizeof(word), clazz->descriptor.data(), length);
        }
        clazz->onCreate = onCreate;
        clazz->onDestroy = onDestroy;
        clazz->onTransact = onTransact;
        // Registered while the unique_ptr still owns the class: if the registry cannot grow, the
        // class is freed, and after a successful registration nothing can fail any more.
        registerClass(clazz.get());
        return clazz.release();
    });
}

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    if (clazz != nullptr) clazz->onDump = onDump;
}

void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand) {
    if (clazz != nullptr) clazz->handleShellCommand = handleShellCommand;
}

const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz) {
    // The text stays valid for the life of the process, because classes are never freed.
    return clazz == nullptr ? nullptr : clazz->descriptor.c_str();
}

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    if (clazz == nullptr) return nullptr;
    return guardPointer(
            [&]() -> AIBinder* { return new hostbinder::LocalBinder(clazz, args); });
}

bool AIBinder_isRemote(const AIBinder* binder) { return binder != nullptr && binder->isRemote(); }

bool AIBinder_isAlive(const AIBinder* binder) { return binder != nullptr && binder->isAlive(); }

binder_status_t AIBinder_ping(AIBinder* binder) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return binder->ping(); });
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return binder->dump(fd, args, numArgs); });
}

binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                     void* cookie) {
    // Checked here as well as in DeathLinks, so that a null recipient gives the same status on a
    // local binder, which would otherwise answer STATUS_INVALID_OPERATION.
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return binder->linkToDeath(recipient, cookie); });
}

binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient,
                                       void* cookie) {
    if (binder == nullptr || recipient == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return binder->unlinkToDeath(recipient, cookie); });
}

uid_t AIBinder_getCallingUid(void) { return hostbinder::callingUid(); }

pid_t AIBinder_getCallingPid(void) { return hostbinder::callingPid(); }

void AIBinder_incStrong(AIBinder* binder) {
    if (binder != nullptr) binder->incStrong();
}

void AIBinder_decStrong(AIBinder* binder) {
    if (binder != nullptr) binder->decStrong();
}

int32_t AIBinder_debugGetRefCount(AIBinder* binder) {
    return binder == nullptr ? 0 : binder->strongCount();
}

bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz) {
    if (binder == nullptr || clazz == nullptr) return false;
    // The result is a bool, so guardStatus does not fit; an exception, such as a failed allocation
    // while fetching the descriptor, counts as not associated.
    try {
        return binder->associateClass(clazz);
    } catch (...) {
        return false;
    }
}

const AIBinder_Class* AIBinder_getClass(AIBinder* binder) {
    return binder == nullptr ? nullptr : binder->getClass();
}

void* AIBinder_getUserData(AIBinder* binder) {
    return binder == nullptr ? nullptr : binder->userData();
}

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    if (binder == nullptr || in == nullptr) return STATUS_UNEXPECTED_NULL;
    const AIBinder_Class* clazz = binder->getClass();
    // A remote binder has no class until AIBinder_associateClass succeeds, and without one there
    // is no descriptor to write as the token.
    if (clazz == nullptr) return STATUS_INVALID_OPERATION;
    return guardStatus([&]() -> binder_status_t {
        hostbinder::ParcelPtr parcel(hostbinder::newParcel());
        parcel->preparedFor = binder;
        if (!binder->acceptsDescriptors()) parcel->setAllowDescriptors(false);
        // The ready-made token is copied when it fits the capacity the parcel already has.
        // Otherwise, or when the descriptor was too long for a ready-made item, writeString below
        // writes it and reports any failure.
        const bool copied = clazz->interfaceToken && !clazz->tokenItem.empty() &&
                            parcel->appendCopyWithinCapacity(clazz->tokenItem.data(),
                                                             clazz->tokenItem.size());
        if (clazz->interfaceToken && !copied) {
            binder_status_t status = parcel->writeString(
                    clazz->descriptor.data(), static_cast<int32_t>(clazz->descriptor.size()));
            if (status != STATUS_OK) return status;
        }
        *in = parcel.release();
        return STATUS_OK;
    });
}

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags) {
    // The request is the platform's from here on, whatever happens.
    hostbinder::ParcelPtr request(in == nullptr ? nullptr : *in);
    // Both pointers are cleared before anything can fail, so the caller can neither reuse the
    // consumed request nor mistake an old *out for a reply.
    if (in != nullptr) *in = nullptr;
    if (out != nullptr) *out = nullptr;
    return guardStatus([&] { return transactTaken(binder, code, std::move(request), out, flags); });
}

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    // Only the control block is shared; the strong count does not change, so a weak reference does
    // not keep the binder alive.
    return guardPointer([&] { return new AIBinder_Weak{binder->control()}; });
}

void AIBinder_Weak_delete(AIBinder_Weak* weakBinder) { delete weakBinder; }

AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder) {
    if (weakBinder == nullptr) return nullptr;
    ControlBlock& control = *weakBinder->control;
    // Only a count that is still positive may grow: a binder whose count reached zero is being
    // destroyed and must stay dead.
    int32_t count = control.strong.load(std::memory_order_relaxed);
    while (count > 0) {
        // A failed exchange reloads count, and the loop tests it again. With a count of 1, success
        // makes it 2; if the last owner releases first, the reload gives 0 and the result is null.
        // The exchange may also fail without a change, which only costs another turn.
        if (control.strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return control.binder;
        }
    }
    return nullptr;
}

AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(
        AIBinder_DeathRecipient_onBinderDied onBinderDied) {
    if (onBinderDied == nullptr) return nullptr;
    return guardPointer([&] {
        // The callback sits in its own shared object because links outlive the recipient when it
        // is deleted before they are unlinked.
        return new AIBinder_DeathRecipient{
                std::make_shared<hostbinder::DeathCallback>(onBinderDied)};
    });
}

void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient) {
    if (recipient == nullptr) return;
    // Existing links keep the callback, so it is switched off before the recipient goes; the
    // release store pairs with the acquire load in DeathLinks::binderDied.
    recipient->callback->enabled.store(false, std::memory_order_release);
    delete recipient;
}

namespace {
void markStability(AIBinder* binder, hostbinder::Stability stability) {
    // Marks apply to local binders only; a null or remote binder is ignored without an error.
    if (binder != nullptr && !binder->isRemote()) {
        binder->stability.store(stability, std::memory_order_relaxed);
    }
}
}  // namespace

void AIBinder_markVintfStability(AIBinder* binder) {
    markStability(binder, hostbinder::Stability::kVintf);
}

void AIBinder_markVendorStability(AIBinder* binder) {
    markStability(binder, hostbinder::Stability::kVendor);
}

void AIBinder_forceDowngradeToLocalStability(AIBinder* binder) {
    markStability(binder, hostbinder::Stability::kLocal);
}

void AIBinder_Class_disableInterfaceTokenHeader(AIBinder_Class* clazz) {
    // This affects both directions: requests prepared with the class carry no token, and its local
    // binders do not look for one. Client and service must agree, or one side takes the token for
    // an argument or rejects a request that lacks it.
    if (clazz != nullptr) clazz->interfaceToken = false;
}

void AIBinder_Class_setTransactionCodeToFunctionNameMap(AIBinder_Class* clazz,
                                                        const char** transactionCodeToFunctionMap,
                                                        size_t length) {
    if (clazz == nullptr || (transactionCodeToFunctionMap == nullptr && length > 0)) return;
    try {
        // Built aside and moved in at the end, so a failure halfway leaves the earlier names
        // whole. A null entry becomes an empty name, which keeps later names at their index.
        std::vector<std::string> names;
        names.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            const char* name = transactionCodeToFunctionMap[i];
            names.emplace_back(name == nullptr ? "" : name);
        }
        clazz->functionNames = std::move(names);
    } catch (...) {
        // Names only serve diagnostics: a class without them works the same.
    }
}

bool AIBinder_isHandlingTransaction(void) { return hostbinder::handlingTransaction(); }

const char* AIBinder_getCallingSid(void) { return nullptr; }

void AIBinder_setRequestingSid(AIBinder* binder, bool requestingSid) {
    if (binder != nullptr) binder->requestingSid.store(requestingSid, std::memory_order_relaxed);
}

void AIBinder_setMinSchedulerPolicy(AIBinder* binder, int policy, int priority) {
    if (binder == nullptr) return;
    binder->minSchedulerPolicy.store(policy, std::memory_order_relaxed);
    binder->minSchedulerPriority.store(priority, std::memory_order_relaxed);
}

void AIBinder_setInheritRt(AIBinder* binder, bool inheritRt) {
    if (binder != nullptr) binder->inheritRt.store(inheritRt, std::memory_order_relaxed);
}

binder_status_t AIBinder_setExtension(AIBinder* binder, AIBinder* ext) {
    if (binder == nullptr || ext == nullptr) return STATUS_UNEXPECTED_NULL;
    if (binder->isRemote()) return STATUS_INVALID_OPERATION;
    // The cast relies on every binder that is not remote being a LocalBinder; another local
    // subclass of AIBinder would break it.
    static_cast<hostbinder::LocalBinder*>(binder)->setExtension(ext);
    return STATUS_OK;
}

// On STATUS_OK the caller owns a strong reference in *outExt, or null when there is no extension.
// On a remote binder each call costs a transaction.
binder_status_t AIBinder_getExtension(AIBinder* binder, AIBinder** outExt) {
    if (binder == nullptr || outExt == nullptr) return STATUS_UNEXPECTED_NULL;
    return guardStatus([&] { return binder->getExtension(outExt); });
}

// std::less gives a total order even for pointers to unrelated objects, which the built-in
// comparison does not promise.
bool AIBinder_lt(const AIBinder* lhs, const AIBinder* rhs) { return std::less<>()(lhs, rhs); }

AIBinder_Weak* AIBinder_Weak_clone(const AIBinder_Weak* weak) {
    if (weak == nullptr) return nullptr;
    // The clone shares the control block, so it works after the binder has died too and is
    // equivalent to the original under AIBinder_Weak_lt.
    return guardPointer([&] { return new AIBinder_Weak{weak->control}; });
}

bool AIBinder_Weak_lt(const AIBinder_Weak* lhs, const AIBinder_Weak* rhs) {
    // The control block outlives the binder, so the order holds after it has gone.
    const hostbinder::ControlBlock* left = lhs == nullptr ? nullptr : lhs->control.get();
    const hostbinder::ControlBlock* right = rhs == nullptr ? nullptr : rhs->control.get();
    return std::less<>()(left, right);
}

void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked) {
    if (recipient != nullptr) {
        // Stored in the shared callback, so links made before this call use the new function too.
        recipient->callback->onUnlinked.store(onUnlinked, std::memory_order_release);
    }
}

int64_t ABinderHost_liveBinderCount(void) {
    return hostbinder::liveBinders.total();
}

}  // extern "C"
