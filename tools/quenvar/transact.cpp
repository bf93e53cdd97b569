// quenvar transact: one transaction of typed items to any service, its reply decoded.
#include "client.h"
#include "commands.h"
#include "generic_call.h"
#include "service_lookup.h"
#include "transaction_relay.h"

#include <android/binder_auto_utils.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

namespace quenvar::tool {

namespace {

// The callbacks a binder class needs. The local binder is created with null arguments and carries
// no user data, so there is nothing to make or free.
void* createNothing(void*) { return nullptr; }
void destroyNothing(void*) {}
// A call that reaches the local binder is turned down, whatever its code.
binder_status_t answerUnknown(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

}  // namespace

// Parses everything before it connects, so a usage error leaves the service untouched. Diagnostics
// and the trace go to standard error, which keeps them apart from the decoded reply on standard
// output.
int runTransact(const TransactOptions& options) {
    transaction_code_t code = 0;
    std::vector<Item> items;
    std::vector<const ItemType*> replyTypes;
    std::optional<std::string> error = parseTransactionCode(options.code, code);
    // Each later parser runs only if the ones before it gave no error, so the first mistake is the
    // one reported.
    if (!error) error = parseItems(options.items, items);
    if (!error) error = parseReplyTypes(options.reply, replyTypes);
    if (error) {
        std::cerr << "quenvar: " << *error << "\n";
        return kExitUsage;
    }
    const ServiceTarget target{options.socket, instanceName(options.instance), options.waitSeconds};
    Connection connection = connectService(target, {}, ServiceCheck::kAnyInterface);
    if (connection.binder.get() == nullptr) {
        std::cerr << "quenvar: " << connection.error << "\n";
        return kExitUnavailable;
    }
    ndk::SpAIBinder remote = connection.binder;
    // The request's interface token is the class's descriptor, so the remote binder takes a
    // class of the descriptor asked for; the platform checks that the service speaks it.
    const AIBinder_Class* remoteClass = AIBinder_Class_define(
            options.descriptor.c_str(), createNothing, destroyNothing, answerUnknown);
    if (remoteClass == nullptr || !AIBinder_associateClass(remote.get(), remoteClass)) {
        std::cerr << "quenvar: " << targetDescription(target) << " is not a " << options.descriptor
                  << " (--descriptor names its interface)\n";
        return kExitUnavailable;
    }
    // Static, so the class is defined once per process; the NDK has no call to free one. If that
    // fails, the items are written with a null local binder.
    static const AIBinder_Class* localClass = AIBinder_Class_define(
            "quenvar.transact.LocalBinder", createNothing, destroyNothing, answerUnknown);
    ndk::SpAIBinder local(localClass == nullptr ? nullptr : AIBinder_new(localClass, nullptr));

    AParcel* request = nullptr;
    // Preparing writes the interface token, so the items must come after it.
    binder_status_t status = AIBinder_prepareTransaction(remote.get(), &request);
    if (status != STATUS_OK) {
        std::cerr << "quenvar: cannot prepare the request: " << statusName(status) << "\n";
        return kExitFailedStatus;
    }
    if (std::optional<std::string> written = writeItems(request, items, local.get())) {
        // The request belongs to this function until AIBinder_transact takes it, so this exit has
        // to delete it.
        AParcel_delete(request);
        std::cerr << "quenvar: " << *written << "\n";
        return kExitFailedStatus;
    }
    // The dump has to precede the call, which takes the request and nulls the pointer.
    if (options.trace) {
        std::cerr << "quenvar transact: code " << code << " request "
                  << AParcel_getDataSize(request) << " B\n"
                  << hexDump(request);
    }
    AParcel* replyRaw = nullptr;
    const auto start = std::chrono::steady_clock::now();
    // Ownership of the request passes here whether or not the call succeeds, so it is not deleted
    // afterwards.
    status = AIBinder_transact(remote.get(), code, &request, &replyRaw, options.flags);
    const std::chrono::duration<double, std::milli> elapsed =
            std::chrono::steady_clock::now() - start;
    // The reply is this function's to delete on each way out below, the failed one included;
    // unique_ptr skips a null one.
    std::unique_ptr<AParcel, decltype(&AParcel_delete)> reply(replyRaw, AParcel_delete);
    if (options.trace) {
        char time[32];
        std::snprintf(time, sizeof time, "%.3f ms", elapsed.count());
        std::cerr << "quenvar transact: " << statusName(status) << " " << time;
        if (reply != nullptr) {
            std::cerr << " reply " << AParcel_getDataSize(reply.get()) << " B\n"
                      << hexDump(reply.get());
        } else {
            std::cerr << "\n";
        }
    }
    // A failed transaction has no reply to show: it is said once, as a diagnostic.
    if (status != STATUS_OK) {
        std::cerr << "quenvar: transaction failed: " << statusName(status) << "\n";
        return kExitFailedStatus;
    }
    std::cout << "transaction: " << statusName(status) << "\n";
    if (reply != nullptr) std::cout << describeReply(reply.get(), replyTypes);
    std::cout.flush();
    return kExitOk;
}

}  // namespace quenvar::tool
