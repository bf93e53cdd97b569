// A binder of the display interface that hands every transaction on to another binder, so that
// the tool can watch transactions (--trace) and refuse some (--disable) without touching the
// library's dispatcher or proxy.
#pragma once

#include "operation_catalogue.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quenvar::tool {

/** One transaction as the relay saw it. Sizes are the parcels' data sizes in bytes, the
 * interface token included; the reply size is 0 when the transaction failed. */
struct TransactionRecord {
    transaction_code_t code = 0;
    int32_t requestSize = 0;
    int32_t replySize = 0;
    binder_status_t status = STATUS_OK;
    std::chrono::nanoseconds elapsed{0};
};

using TransactionSink = std::function<void(const TransactionRecord&)>;

struct RelayOptions {
    /** Operations answered with STATUS_UNKNOWN_TRANSACTION, as a service that lacks them. */
    OperationSet disabled;
    /** Called after every transaction, on the thread that made it; may be empty. */
    TransactionSink trace;
};

/**
 * A local binder of the display interface's descriptor that forwards each transaction, with its
 * request and reply copied, to target (which it keeps alive), and forwards dumps and shell
 * commands too. The copies carry plain data only, which is all this interface ever sends; a
 * parcel holding binder objects fails with STATUS_INVALID_OPERATION. Returns an empty binder if
 * the platform refuses one.
 */
ndk::SpAIBinder newRelay(ndk::SpAIBinder target, RelayOptions options);

/** The operation a code names, "getInterfaceVersion" and "getInterfaceHash" included, or
 * "code N". */
std::string operationNameOf(transaction_code_t code);

/** One trace line, without a newline:
 *   quenvar serve: code 6 displaySetBrightness request 52 B reply 8 B STATUS_OK 0.031 ms */
std::string formatTransaction(const char* side, const TransactionRecord& record);

/** The platform's name of a binder status code, e.g. "STATUS_UNKNOWN_TRANSACTION". */
std::string statusName(binder_status_t status);

/** A call's status in a few words: "OK", "STATUS_UNKNOWN_TRANSACTION" for a failed transaction,
 * "EX_ILLEGAL_ARGUMENT: <message>" for an exception, "EX_SERVICE_SPECIFIC 3: <message>". */
std::string statusText(const ndk::ScopedAStatus& status);

}  // namespace quenvar::tool
