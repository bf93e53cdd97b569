// The two services of the stress tests, shared by the helper process that serves them and the
// tests that call them (and serve callbacks themselves):
//  - ArgDisplay, a display service whose every answer is computed from the call's own
//    arguments, so a reply delivered to the wrong caller cannot pass for the right one;
//  - the relay, a small binder class that calls back into a display binder its caller hands it,
//    either on the thread that runs the call or from another thread of the service.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/tiny_display.h"

namespace stress {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;
using ::ndk::ScopedAStatus;

// The answers, written once for the service and for the checks.
inline int32_t oeminfoAnswer(int32_t entry, int32_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(entry) * 2654435761u) ^ value;
}
inline q::DisplayOutInfo universalAnswer(int32_t command, const q::DISPLAY_DATA& data) {
    q::DisplayOutInfo info;
    info.value = command ^ data.value;
    info.text = data.text;
    return info;
}
inline q::DisplayOutInfo infoAnswer(int32_t query) {
    q::DisplayOutInfo info;
    info.value = ~query;
    info.text = "info " + std::to_string(query);
    return info;
}
inline int32_t lightAnswer(q::KXType type, const std::vector<q::LightState>& states) {
    uint32_t sum = static_cast<uint32_t>(type) * 1000003u;
    for (const q::LightState& state : states) {
        sum = sum * 31u + static_cast<uint32_t>(state.value0);
        for (int32_t v : state.values) sum = sum * 31u + static_cast<uint32_t>(v);
        sum = sum * 31u + static_cast<uint32_t>(state.value1 ^ state.value2 ^ state.value3);
    }
    return static_cast<int32_t>(sum);
}

class ArgDisplay : public tiny::TinyDisplay {
public:
    ScopedAStatus displayWriteToOeminfoExt(int32_t entry, int32_t value,
                                           q::DISPLAY_RET* ret) override {
        *ret = static_cast<q::DISPLAY_RET>(oeminfoAnswer(entry, value));
        return ScopedAStatus::ok();
    }
    ScopedAStatus DisplayUniversal(int32_t command, const q::DISPLAY_DATA& data,
                                   q::DisplayOutInfo* ret) override {
        *ret = universalAnswer(command, data);
        return ScopedAStatus::ok();
    }
    ScopedAStatus displayGetInfo(int32_t query, q::DisplayOutInfo* ret) override {
        *ret = infoAnswer(query);
        return ScopedAStatus::ok();
    }
    ScopedAStatus KXsetLight(q::KXType type, const std::vector<q::LightState>& states,
                             q::DISPLAY_RET* ret) override {
        *ret = static_cast<q::DISPLAY_RET>(lightAnswer(type, states));
        return ScopedAStatus::ok();
    }
};

// --- the relay ---------------------------------------------------------------------------

inline const char* const kRelayDescriptor = "hostbinder.test.IRelay";

enum RelayCode : transaction_code_t {
    // binder display, int32 from (kOnThisThread/kFromAnotherThread), int32 command,
    // DISPLAY_DATA data -> int32 exception, int32 status, DisplayOutInfo answer: the relay asks
    // display->DisplayUniversal(command, data) and hands back what it said.
    kCallBack = FIRST_CALL_TRANSACTION,
    // int32 x -> int32 2x + 1: the call a callback makes back into the relay.
    kTwice,
};
enum CallBackFrom : int32_t { kOnThisThread = 0, kFromAnotherThread = 1 };

inline binder_status_t relayTransact(AIBinder*, transaction_code_t code, const AParcel* in,
                                     AParcel* out) {
    switch (code) {
        case kCallBack: {
            AIBinder* raw = nullptr;
            int32_t from = 0;
            int32_t command = 0;
            q::DISPLAY_DATA data;
            binder_status_t status = AParcel_readStrongBinder(in, &raw);
            ::ndk::SpAIBinder binder(raw);
            if (status == STATUS_OK) status = AParcel_readInt32(in, &from);
            if (status == STATUS_OK) status = AParcel_readInt32(in, &command);
            if (status == STATUS_OK) status = data.readFromParcel(in);
            if (status != STATUS_OK) return status;
            std::shared_ptr<q::IDisplay> display = q::IDisplay::fromBinder(binder);
            if (display == nullptr) return STATUS_BAD_TYPE;
            q::DisplayOutInfo answer;
            ScopedAStatus result;
            auto call = [&] { result = display->DisplayUniversal(command, data, &answer); };
            if (from == kFromAnotherThread) {
                std::thread(call).join();
            } else {
                call();
            }
            AParcel_writeInt32(out, result.getExceptionCode());
            AParcel_writeInt32(out, result.getStatus());
            return answer.writeToParcel(out);
        }
        case kTwice: {
            int32_t x = 0;
            binder_status_t status = AParcel_readInt32(in, &x);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32(out, static_cast<int32_t>(2u * static_cast<uint32_t>(x) + 1u));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

inline void* relayCreate(void*) { return nullptr; }
inline void relayDestroy(void*) {}

inline AIBinder_Class* relayClass() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define(kRelayDescriptor, relayCreate, relayDestroy, relayTransact);
    return clazz;
}

// What the relay's kCallBack handed back.
struct Relayed {
    binder_status_t transport = STATUS_UNKNOWN_ERROR;  // of the call to the relay itself
    int32_t exception = -1;                             // of the callback
    int32_t status = -1;
    q::DisplayOutInfo answer;
};

inline Relayed callBack(AIBinder* relay, const std::shared_ptr<q::IDisplay>& callback,
                        CallBackFrom from, int32_t command, const q::DISPLAY_DATA& data) {
    Relayed relayed;
    if (!AIBinder_associateClass(relay, relayClass())) {
        relayed.transport = STATUS_BAD_TYPE;
        return relayed;
    }
    AParcel* in = nullptr;
    relayed.transport = AIBinder_prepareTransaction(relay, &in);
    if (relayed.transport != STATUS_OK) return relayed;
    q::IDisplay::writeToParcel(in, callback);
    AParcel_writeInt32(in, from);
    AParcel_writeInt32(in, command);
    data.writeToParcel(in);
    AParcel* out = nullptr;
    relayed.transport = AIBinder_transact(relay, kCallBack, &in, &out, 0);
    if (relayed.transport == STATUS_OK) {
        binder_status_t status = AParcel_readInt32(out, &relayed.exception);
        if (status == STATUS_OK) status = AParcel_readInt32(out, &relayed.status);
        if (status == STATUS_OK) status = relayed.answer.readFromParcel(out);
        relayed.transport = status;
    }
    AParcel_delete(out);
    return relayed;
}

inline binder_status_t callTwice(AIBinder* relay, int32_t x, int32_t* result) {
    if (!AIBinder_associateClass(relay, relayClass())) return STATUS_BAD_TYPE;
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(relay, &in);
    if (status != STATUS_OK) return status;
    AParcel_writeInt32(in, x);
    AParcel* out = nullptr;
    status = AIBinder_transact(relay, kTwice, &in, &out, 0);
    if (status == STATUS_OK) status = AParcel_readInt32(out, result);
    AParcel_delete(out);
    return status;
}

// Open descriptors of a process, itself or another of this user, from /proc; -1 if unreadable.
inline int openFdCount(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    if (pid == getpid()) --count;  // the directory's own descriptor
    return count;
}

}  // namespace stress
