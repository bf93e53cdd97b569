// The wire side of the library tests: hand-written parcels, raw transactions on any binder, and
// ScriptedPeer, a far end of the display interface whose every answer the test writes.
//
// ScriptedPeer is a binder of its own class with the display interface's descriptor. A BpDisplay
// built straight on it sends it exactly what it would send a service, and reads back whatever the
// script replies; the peer records the code and the request bytes of every transaction.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fake_display.h"
#include "test_util.h"

namespace quenvar_test {

// ---------------------------------------------------------------------------------------------
// Hand-written parcel items.

// A status header as it travels: the status it stands for is made afresh for every use.
struct Header {
    binder_exception_t exception = EX_NONE;
    int32_t serviceSpecific = 0;
    std::string message;
};

inline const Header kOkHeader{};

inline ndk::ScopedAStatus statusOf(const Header& header) {
    if (header.exception == EX_SERVICE_SPECIFIC) {
        return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(header.serviceSpecific,
                                                                      header.message.c_str());
    }
    return ndk::ScopedAStatus::fromExceptionCodeWithMessage(header.exception,
                                                           header.message.c_str());
}

inline binder_status_t writeItem(AParcel* parcel, const Header& header) {
    return AParcel_writeStatusHeader(parcel, statusOf(header).get());
}

inline binder_status_t writeItem(AParcel* parcel, int32_t value) {
    return AParcel_writeInt32(parcel, value);
}

template <typename E>
    requires std::is_enum_v<E>
binder_status_t writeItem(AParcel* parcel, E value) {
    return AParcel_writeInt32(parcel, static_cast<int32_t>(value));
}

inline binder_status_t writeItem(AParcel* parcel, const std::string& text) {
    return writeText(parcel, text);
}

// Records travel behind the non-null marker.
template <typename R>
    requires requires(const R& record, AParcel* parcel) { record.writeToParcel(parcel); }
binder_status_t writeItem(AParcel* parcel, const R& record) {
    return ndk::AParcel_writeData(parcel, record);
}

// Writes items in order into a parcel; the first failure is returned.
using ParcelWriter = std::function<binder_status_t(AParcel*)>;

template <typename... T>
ParcelWriter items(T... values) {
    return [=]([[maybe_unused]] AParcel* parcel) {
        binder_status_t status = STATUS_OK;
        (void)(((status = writeItem(parcel, values)) == STATUS_OK) && ...);
        return status;
    };
}

// The bytes that the writer produces in a fresh parcel, as hexOf prints them.
inline std::string hexOfItems(const ParcelWriter& write) {
    ndk::ScopedAParcel parcel = newParcel();
    write(parcel.get());
    return hexOf(parcel.get());
}

// ---------------------------------------------------------------------------------------------
// Raw transactions.

struct RawReply {
    binder_status_t status;
    ndk::ScopedAParcel reply;  // empty unless the transaction succeeded
    std::string hex() const { return reply.get() == nullptr ? "<no reply>" : hexOf(reply.get()); }
};

// Sends code to the binder with a request that holds the interface token (written by the
// platform) followed by what `write` puts there.
inline RawReply transactRaw(AIBinder* binder, transaction_code_t code, const ParcelWriter& write,
                            binder_flags_t flags = FLAG_PRIVATE_VENDOR) {
    AParcel* request = nullptr;
    if (binder_status_t status = AIBinder_prepareTransaction(binder, &request);
        status != STATUS_OK) {
        return RawReply{status, ndk::ScopedAParcel()};
    }
    write(request);
    AParcel* reply = nullptr;
    binder_status_t status = AIBinder_transact(binder, code, &request, &reply, flags);
    return RawReply{status, ndk::ScopedAParcel(reply)};
}

// ---------------------------------------------------------------------------------------------
// The scripted peer.

// What the far end does with one transaction: fill the reply and return the transaction's own
// status. The request is positioned after the interface token.
using Script =
        std::function<binder_status_t(transaction_code_t code, const AParcel* request, AParcel* reply)>;

inline Script transactionFails(binder_status_t code) {
    return [code](transaction_code_t, const AParcel*, AParcel*) { return code; };
}

inline Script replies(ParcelWriter write) {
    return [write = std::move(write)](transaction_code_t, const AParcel*, AParcel* reply) {
        return write(reply);
    };
}

// An OK status header followed by the result in its wire form.
template <typename T>
Script repliesOk(T result) {
    return replies(items(kOkHeader, result));
}

inline Script repliesStatus(Header header) { return replies(items(std::move(header))); }

inline Script repliesBytes(std::vector<uint8_t> bytes) {
    return [bytes = std::move(bytes)](transaction_code_t, const AParcel*, AParcel* reply) {
        return AParcel_unmarshal(reply, bytes.data(), bytes.size());
    };
}

// One transaction as the peer received it.
struct Transaction {
    transaction_code_t code;
    std::string request;  // after the interface token, as hex words
};

class ScriptedPeer {
public:
    // Until told otherwise the peer knows no code, like a service of an older revision.
    ScriptedPeer()
        : mState(std::make_shared<State>()),
          mBinder(AIBinder_new(peerClass(), new std::shared_ptr<State>(mState))) {}

    const ndk::SpAIBinder& binder() const { return mBinder; }

    std::shared_ptr<display::BpDisplay> newProxy() const {
        return ndk::SharedRefBase::make<display::BpDisplay>(mBinder);
    }

    // The script for every code that has none of its own.
    void answer(Script script) {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->fallback = std::move(script);
    }
    void answer(transaction_code_t code, Script script) {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->scripts[code] = std::move(script);
    }

    std::vector<Transaction> transactions() const {
        std::lock_guard<std::mutex> lock(mState->mutex);
        return mState->transactions;
    }
    std::vector<transaction_code_t> codes() const {
        std::vector<transaction_code_t> seen;
        for (const Transaction& transaction : transactions()) seen.push_back(transaction.code);
        return seen;
    }
    size_t transactionCount() const { return transactions().size(); }
    void forgetTransactions() {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->transactions.clear();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<Transaction> transactions;
        std::map<transaction_code_t, Script> scripts;
        Script fallback = transactionFails(STATUS_UNKNOWN_TRANSACTION);
    };

    // The user data is a shared reference to the state, so that a proxy may outlive the peer.
    static AIBinder_Class* peerClass() {
        static AIBinder_Class* const clazz = AIBinder_Class_define(
                display::IDisplay::descriptor, [](void* args) { return args; },
                [](void* userData) { delete static_cast<std::shared_ptr<State>*>(userData); },
                onTransact);
        return clazz;
    }

    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code,
                                      const AParcel* request, AParcel* reply) {
        State& state = **static_cast<std::shared_ptr<State>*>(AIBinder_getUserData(binder));
        Script script;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.transactions.push_back(
                    Transaction{code, hexOf(request, AParcel_getDataPosition(request))});
            auto found = state.scripts.find(code);
            script = found == state.scripts.end() ? state.fallback : found->second;
        }
        // Outside the lock: a script may wait, so that concurrent callers pile up.
        return script(code, request, reply);
    }

    std::shared_ptr<State> mState;
    ndk::SpAIBinder mBinder;
};

}  // namespace quenvar_test
