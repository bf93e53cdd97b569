// The service the registry tests register: code 1 answers the serving process's pid, so a test
// can tell which process a binder it looked up leads to.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <unistd.h>

namespace registry_test {

inline constexpr transaction_code_t kPidCode = FIRST_CALL_TRANSACTION;

inline AIBinder_Class* echoClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "test.registry.IEcho", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t code, const AParcel*, AParcel* reply) -> binder_status_t {
                if (code != kPidCode) return STATUS_UNKNOWN_TRANSACTION;
                return AParcel_writeInt32(reply, static_cast<int32_t>(::getpid()));
            });
    return clazz;
}

// A new local binder of the class, as a strong reference.
inline AIBinder* newEcho() { return AIBinder_new(echoClass(), nullptr); }

// The pid of the process that serves binder, or -1.
inline int32_t pidBehind(AIBinder* binder) {
    if (binder == nullptr || !AIBinder_associateClass(binder, echoClass())) return -1;
    AParcel* request = nullptr;
    if (AIBinder_prepareTransaction(binder, &request) != STATUS_OK) return -1;
    AParcel* reply = nullptr;
    int32_t pid = -1;
    if (AIBinder_transact(binder, kPidCode, &request, &reply, 0) != STATUS_OK ||
        AParcel_readInt32(reply, &pid) != STATUS_OK) {
        pid = -1;
    }
    AParcel_delete(reply);
    return pid;
}

}  // namespace registry_test
