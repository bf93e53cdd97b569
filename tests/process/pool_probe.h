// A binder that reports where and how its transactions run: whether on the process's main
// thread, how many ran at once, and, for nested calls, on which thread a call back arrived.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pool_probe {

enum Code : transaction_code_t {
    // int32 holdMs, int32 together -> int32 onMain, int32 onPoller, int64 tid. Stays in the
    // handler until `together` calls are in at once or holdMs passes, so that a pool that allows
    // that many shows it.
    kVisit = FIRST_CALL_TRANSACTION,
    // -> int32 the most transactions that ran at once so far.
    kPeak,
    // binder callback -> int64 tid of the callback as it saw itself, int64 tid of the outer
    // call's thread here, int64 tid on which the callback's own call back here ran.
    kCallBack,
    // -> int64 tid
    kWhere,
};

inline int64_t tid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// Set by a helper that polls: the thread that calls handlePolledCommands.
inline int64_t gPoller = -1;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    int peak = 0;
};

inline State& state() {
    static State* s = new State();
    return *s;
}

inline void* onCreate(void*) { return nullptr; }
inline void onDestroy(void*) {}

binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                           AParcel* out);

inline const AIBinder_Class* probeClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define("quenvar.test.PoolProbe", onCreate, onDestroy, onTransact);
    return clazz;
}

inline AIBinder* newProbe() { return AIBinder_new(probeClass(), nullptr); }

inline binder_status_t visit(const AParcel* in, AParcel* out) {
    int32_t holdMs = 0;
    int32_t together = 1;
    if (AParcel_readInt32(in, &holdMs) != STATUS_OK ||
        AParcel_readInt32(in, &together) != STATUS_OK) {
        return STATUS_BAD_VALUE;
    }
    State& s = state();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.active;
        s.peak = std::max(s.peak, s.active);
        s.changed.notify_all();
        s.changed.wait_for(lock, std::chrono::milliseconds(holdMs),
                           [&] { return s.active >= together; });
        --s.active;
    }
    AParcel_writeInt32(out, tid() == ::getpid() ? 1 : 0);
    AParcel_writeInt32(out, tid() == gPoller ? 1 : 0);
    return AParcel_writeInt64(out, tid());
}

// Calls binder with code and an empty request; the reply's first int64, or -1.
inline int64_t callForTid(AIBinder* binder, transaction_code_t code, AIBinder* argument) {
    AParcel* request = nullptr;
    AParcel* reply = nullptr;
    if (AIBinder_prepareTransaction(binder, &request) != STATUS_OK) return -1;
    if (argument != nullptr) AParcel_writeStrongBinder(request, argument);
    int64_t value = -1;
    if (AIBinder_transact(binder, code, &request, &reply, 0) == STATUS_OK) {
        AParcel_readInt64(reply, &value);
    }
    AParcel_delete(reply);
    return value;
}

// The client's callback: reports its own thread and the thread of its call back to `service`.
inline AIBinder* gCallbackService = nullptr;

inline binder_status_t onTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
    switch (code) {
        case kVisit:
            return visit(in, out);
        case kPeak: {
            std::lock_guard<std::mutex> lock(state().mutex);
            return AParcel_writeInt32(out, state().peak);
        }
        case kCallBack: {
            AIBinder* callback = nullptr;
            if (AParcel_readStrongBinder(in, &callback) != STATUS_OK || callback == nullptr) {
                return STATUS_BAD_VALUE;
            }
            AIBinder_associateClass(callback, probeClass());
            // The callback answers with the tid it ran on and that of its own call back here.
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            AIBinder_prepareTransaction(callback, &request);
            binder_status_t status = AIBinder_transact(callback, kWhere, &request, &reply, 0);
            int64_t theirs = -1;
            int64_t back = -1;
            if (status == STATUS_OK) {
                AParcel_readInt64(reply, &theirs);
                AParcel_readInt64(reply, &back);
            }
            AParcel_delete(reply);
            AIBinder_decStrong(callback);
            if (status != STATUS_OK) return status;
            AParcel_writeInt64(out, theirs);
            AParcel_writeInt64(out, tid());
            return AParcel_writeInt64(out, back);
        }
        case kWhere: {
            AParcel_writeInt64(out, tid());
            // A callback in the client calls the service once more, inside the outer call.
            const int64_t back = gCallbackService == nullptr
                                         ? -1
                                         : callForTid(gCallbackService, kWhere, nullptr);
            return AParcel_writeInt64(out, back);
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

}  // namespace pool_probe
