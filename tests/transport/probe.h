// A generic binder class for the transport tests, served by the helper process and by the tests
// themselves: arithmetic, echoes, calls back into binders it is given, blocks on request and
// reports what its process holds.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hostbinder/test_hooks.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../open_descriptors.h"

namespace probe {

enum Code : transaction_code_t {
    kAdd = FIRST_CALL_TRANSACTION,  // int32 a, int32 b -> int32 a + b
    kEchoString,                    // string -> string
    kWhoCalls,                      // -> int32 uid, int32 pid
    kBlock,                         // -> int32 0, once released (see releaseBlocked)
    kStore,                         // binder -> (keeps it, drops it when it dies)
    kCallStored,  // int32 a, int32 b -> int32 status, int32 sum; from another thread
    kCallNested,  // binder, int32 a, int32 b -> int32 status, int32 sum
    kDropStored,  // -> (drops the kept binder)
    kNewObject,   // -> a new binder of this class
    kStats,       // -> int32 live binders, int32 open fds, int32 deaths, int32 blocked
    kEchoBinder,  // binder -> the same binder
    kRecord,      // int32 value (one-way) -> records it
    kRecorded,    // -> int32 count, int32 sum of recorded values
    kRendezvous,  // int32 n -> int32 1 when n callers were inside at once
    kBytes,       // int32 n -> int32 array of n elements
    kEchoInts,    // int32 array -> the same array
    kEchoFds,     // int32 n, n descriptors -> writes "s" into each, int32 n, the same descriptors
    // binder, int32 from another thread, int32 n, n descriptors -> the binder's kEchoFds of them
    // (nested on this call's connection, or from another thread on the back connection):
    // int32 status, then what it echoed
    kCallEchoFds,
    kHeapInUse,  // -> int64 bytes the process's heap has handed out and not had back
};

inline const char* const kDescriptor = "hostbinder.test.IProbe";

inline int openFdCount() { return quenvar_test::openDescriptors(); }

// Process-wide state of the probes in this process.
struct ProcessState {
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
    int inside = 0;
    int recordedCount = 0;
    int recordedSum = 0;
    std::atomic<int> deaths{0};
};

inline ProcessState& state() {
    static ProcessState* s = new ProcessState();
    return *s;
}

// Lets every kBlock call return, now and later.
inline void releaseBlocked() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().released = true;
    state().changed.notify_all();
}

struct Object {
    std::mutex mutex;
    AIBinder* stored = nullptr;
    AIBinder_DeathRecipient* recipient = nullptr;
};

inline void onStoredDied(void* cookie) {
    auto* object = static_cast<Object*>(cookie);
    AIBinder* stored = nullptr;
    {
        std::lock_guard<std::mutex> lock(object->mutex);
        std::swap(stored, object->stored);
    }
    state().deaths.fetch_add(1);
    AIBinder_decStrong(stored);
}

inline void* onCreate(void*) {
    auto* object = new Object();
    object->recipient = AIBinder_DeathRecipient_new(onStoredDied);
    return object;
}

inline void onDestroy(void* userData) {
    auto* object = static_cast<Object*>(userData);
    AIBinder_DeathRecipient_delete(object->recipient);
    AIBinder_decStrong(object->stored);
    delete object;
}

AIBinder_Class* probeClass();

inline binder_status_t callAdd(AIBinder* binder, int32_t a, int32_t b, int32_t* sum) {
    if (!AIBinder_associateClass(binder, probeClass())) return STATUS_BAD_TYPE;
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    AParcel_writeInt32(in, a);
    AParcel_writeInt32(in, b);
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, kAdd, &in, &out, 0);
    if (status == STATUS_OK) status = AParcel_readInt32(out, sum);
    AParcel_delete(out);
    return status;
}

inline bool stringAllocator(void* data, int32_t length, char** buffer) {
    auto* out = static_cast<std::string*>(data);
    if (length < 0) return false;
    out->resize(static_cast<size_t>(length));
    *buffer = out->data();
    return true;
}

inline bool intsAllocator(void* data, int32_t length, int32_t** buffer) {
    auto* out = static_cast<std::vector<int32_t>*>(data);
    if (length < 0) return false;
    out->resize(static_cast<size_t>(length));
    *buffer = out->data();
    return true;
}

// Reads n and n descriptors (each owned by *fds afterwards).
inline binder_status_t readFds(const AParcel* in, std::vector<int>* fds) {
    int32_t n = 0;
    binder_status_t status = AParcel_readInt32(in, &n);
    for (int32_t i = 0; status == STATUS_OK && i < n; ++i) {
        int fd = -1;
        status = AParcel_readParcelFileDescriptor(in, &fd);
        if (status == STATUS_OK) fds->push_back(fd);
    }
    return status;
}

inline binder_status_t writeFds(AParcel* out, const std::vector<int>& fds) {
    binder_status_t status = AParcel_writeInt32(out, static_cast<int32_t>(fds.size()));
    for (size_t i = 0; status == STATUS_OK && i < fds.size(); ++i) {
        status = AParcel_writeParcelFileDescriptor(out, fds[i]);
    }
    return status;
}

inline void closeFds(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

// Calls binder's kEchoFds with fds; *echoed receives what came back.
inline binder_status_t callEchoFds(AIBinder* binder, const std::vector<int>& fds,
                                   std::vector<int>* echoed) {
    if (!AIBinder_associateClass(binder, probeClass())) return STATUS_BAD_TYPE;
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(binder, &in);
    if (status != STATUS_OK) return status;
    status = writeFds(in, fds);
    if (status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    AParcel* out = nullptr;
    status = AIBinder_transact(binder, kEchoFds, &in, &out, 0);
    if (status == STATUS_OK) status = readFds(out, echoed);
    AParcel_delete(out);
    return status;
}

inline binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                  AParcel* out) {
    auto* object = static_cast<Object*>(AIBinder_getUserData(binder));
    int32_t a = 0;
    int32_t b = 0;
    switch (code) {
        case kAdd:
            AParcel_readInt32(in, &a);
            AParcel_readInt32(in, &b);
            return AParcel_writeInt32(out, a + b);
        case kEchoString: {
            std::string text;
            binder_status_t status = AParcel_readString(in, &text, stringAllocator);
            if (status != STATUS_OK) return status;
            if (!text.empty()) text.pop_back();  // the terminator the allocator made room for
            return AParcel_writeString(out, text.data(), static_cast<int32_t>(text.size()));
        }
        case kWhoCalls:
            AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingUid()));
            return AParcel_writeInt32(out, static_cast<int32_t>(AIBinder_getCallingPid()));
        case kBlock: {
            std::unique_lock<std::mutex> lock(state().mutex);
            ++state().blocked;
            state().changed.notify_all();
            state().changed.wait(lock, [] { return state().released; });
            --state().blocked;
            return AParcel_writeInt32(out, 0);
        }
        case kStore: {
            AIBinder* given = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &given);
            if (status != STATUS_OK) return status;
            if (given == nullptr) return STATUS_UNEXPECTED_NULL;
            AIBinder_linkToDeath(given, object->recipient, object);
            AIBinder* previous = nullptr;
            {
                std::lock_guard<std::mutex> lock(object->mutex);
                previous = object->stored;
                object->stored = given;
            }
            AIBinder_decStrong(previous);
            return STATUS_OK;
        }
        case kCallStored: {
            AParcel_readInt32(in, &a);
            AParcel_readInt32(in, &b);
            AIBinder* stored = nullptr;
            {
                std::lock_guard<std::mutex> lock(object->mutex);
                stored = object->stored;
                AIBinder_incStrong(stored);
            }
            if (stored == nullptr) return STATUS_INVALID_OPERATION;
            int32_t sum = 0;
            binder_status_t status = STATUS_OK;
            // Not from this thread: the call must not ride on the connection of this call.
            std::thread([&] { status = callAdd(stored, a, b, &sum); }).join();
            AIBinder_decStrong(stored);
            AParcel_writeInt32(out, status);
            return AParcel_writeInt32(out, sum);
        }
        case kCallNested: {
            AIBinder* given = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &given);
            if (status != STATUS_OK) return status;
            AParcel_readInt32(in, &a);
            AParcel_readInt32(in, &b);
            int32_t sum = 0;
            status = given == nullptr ? STATUS_UNEXPECTED_NULL : callAdd(given, a, b, &sum);
            AIBinder_decStrong(given);
            AParcel_writeInt32(out, status);
            return AParcel_writeInt32(out, sum);
        }
        case kDropStored: {
            AIBinder* stored = nullptr;
            {
                std::lock_guard<std::mutex> lock(object->mutex);
                std::swap(stored, object->stored);
            }
            if (stored != nullptr) AIBinder_unlinkToDeath(stored, object->recipient, object);
            AIBinder_decStrong(stored);
            return STATUS_OK;
        }
        case kNewObject: {
            AIBinder* fresh = AIBinder_new(probeClass(), nullptr);
            binder_status_t status = AParcel_writeStrongBinder(out, fresh);
            AIBinder_decStrong(fresh);
            return status;
        }
        case kStats: {
            AParcel_writeInt32(out, static_cast<int32_t>(ABinderHost_liveBinderCount()));
            AParcel_writeInt32(out, openFdCount());
            AParcel_writeInt32(out, state().deaths.load());
            std::lock_guard<std::mutex> lock(state().mutex);
            return AParcel_writeInt32(out, state().blocked);
        }
        case kEchoBinder: {
            AIBinder* given = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &given);
            if (status != STATUS_OK) return status;
            status = AParcel_writeStrongBinder(out, given);
            AIBinder_decStrong(given);
            return status;
        }
        case kRecord: {
            AParcel_readInt32(in, &a);
            std::lock_guard<std::mutex> lock(state().mutex);
            ++state().recordedCount;
            state().recordedSum += a;
            return STATUS_OK;
        }
        case kRecorded: {
            std::lock_guard<std::mutex> lock(state().mutex);
            AParcel_writeInt32(out, state().recordedCount);
            return AParcel_writeInt32(out, state().recordedSum);
        }
        case kRendezvous: {
            AParcel_readInt32(in, &a);
            std::unique_lock<std::mutex> lock(state().mutex);
            ++state().inside;
            state().changed.notify_all();
            bool met = state().changed.wait_for(lock, std::chrono::seconds(30),
                                                [&] { return state().inside >= a; });
            return AParcel_writeInt32(out, met ? 1 : 0);
        }
        case kBytes: {
            AParcel_readInt32(in, &a);
            std::vector<int32_t> values(static_cast<size_t>(a < 0 ? 0 : a), 7);
            return AParcel_writeInt32Array(out, values.data(), static_cast<int32_t>(values.size()));
        }
        case kHeapInUse: {
            // Zero under a sanitizer, whose allocator the C library's count does not see.
            const struct mallinfo2 heap = ::mallinfo2();
            return AParcel_writeInt64(out, static_cast<int64_t>(heap.uordblks + heap.hblkhd));
        }
        case kEchoInts: {
            std::vector<int32_t> values;
            binder_status_t status = AParcel_readInt32Array(in, &values, intsAllocator);
            if (status != STATUS_OK) return status;
            return AParcel_writeInt32Array(out, values.data(), static_cast<int32_t>(values.size()));
        }
        case kEchoFds: {
            std::vector<int> fds;
            binder_status_t status = readFds(in, &fds);
            for (int fd : fds) {
                if (status == STATUS_OK && write(fd, "s", 1) != 1) status = STATUS_BAD_VALUE;
            }
            if (status == STATUS_OK) status = writeFds(out, fds);
            closeFds(&fds);
            return status;
        }
        case kCallEchoFds: {
            AIBinder* given = nullptr;
            binder_status_t status = AParcel_readStrongBinder(in, &given);
            if (status == STATUS_OK && given == nullptr) status = STATUS_UNEXPECTED_NULL;
            int32_t otherThread = 0;
            std::vector<int> fds;
            std::vector<int> echoed;
            if (status == STATUS_OK) status = AParcel_readInt32(in, &otherThread);
            if (status == STATUS_OK) status = readFds(in, &fds);
            if (status == STATUS_OK) {
                binder_status_t called = STATUS_OK;
                if (otherThread != 0) {
                    std::thread([&] { called = callEchoFds(given, fds, &echoed); }).join();
                } else {
                    called = callEchoFds(given, fds, &echoed);
                }
                status = AParcel_writeInt32(out, called);
                if (status == STATUS_OK) status = writeFds(out, echoed);
            }
            AIBinder_decStrong(given);
            closeFds(&fds);
            closeFds(&echoed);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

inline binder_status_t onDump(AIBinder*, int fd, const char** args, uint32_t numArgs) {
    std::string text = "probe dump:";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
    text += "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                   ? STATUS_OK
                   : STATUS_UNKNOWN_ERROR;
}

inline bool writeText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The probe's shell commands:
//   echo ARGS...  writes the arguments joined by '|' and a newline to out, then copies in to out
//                 until in ends, and writes "done\n" to err; answers STATUS_OK
//   status N      answers N
//   flood N       writes N bytes to out; answers STATUS_OK, or STATUS_UNKNOWN_ERROR when out
//                 refused them
//   anything else writes "unknown command\n" to err and answers STATUS_BAD_VALUE
inline binder_status_t onShellCommand(AIBinder*, int in, int out, int err, const char** argv,
                                      uint32_t argc) {
    const std::string command = argc > 0 ? argv[0] : "";
    if (command == "echo") {
        std::string line;
        for (uint32_t i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
        if (!writeText(out, line + "\n")) return STATUS_UNKNOWN_ERROR;
        char buffer[256];
        ssize_t n;
        while ((n = read(in, buffer, sizeof(buffer))) > 0) {
            if (!writeText(out, std::string(buffer, static_cast<size_t>(n)))) {
                return STATUS_UNKNOWN_ERROR;
            }
        }
        return writeText(err, "done\n") ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    }
    if (command == "status" && argc == 2) return std::atoi(argv[1]);
    if (command == "flood" && argc == 2) {
        return writeText(out, std::string(static_cast<size_t>(std::atol(argv[1])), 'f'))
                       ? STATUS_OK
                       : STATUS_UNKNOWN_ERROR;
    }
    writeText(err, "unknown command\n");
    return STATUS_BAD_VALUE;
}

inline AIBinder_Class* probeClass() {
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(kDescriptor, onCreate, onDestroy, onTransact);
        AIBinder_Class_setOnDump(c, onDump);
        AIBinder_Class_setHandleShellCommand(c, onShellCommand);
        return c;
    }();
    return clazz;
}

inline AIBinder* newProbe() {
    return AIBinder_new(probeClass(), nullptr);
}

}  // namespace probe
