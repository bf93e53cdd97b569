// Arbitrary bytes as the request of any transaction code, sent with AIBinder_transact to the
// binder of a real service, so that they pass the platform's interface-token check and reach the
// dispatcher exactly as a client's request would.
//
// Input: [selector] [request data...]. Selector bits 0-4: 0-19 the calls in code order (the two
// meta-transactions last), 20-23 the codes beside the table (0, 19, LAST_CALL_TRANSACTION - 2 and
// LAST_CALL_TRANSACTION + 1), 24-31 a code taken from the next four bytes. Bit 7: the data
// replaces the interface token too, instead of following it.
#include <android/binder_stability.h>

#include <cstring>

#include "fuzz_display.h"

using namespace ::quenvar_fuzz;

namespace {

constexpr uint8_t kRawRequest = 0x80;

transaction_code_t codeOf(uint8_t selector, const uint8_t** data, size_t* size) {
    const uint8_t index = selector & 0x1f;
    if (index < kCallCount) return codeOfCall(index);
    switch (index) {
        case 20:
            return 0;
        case 21:
            return FIRST_CALL_TRANSACTION + kCallCount - 2;  // one past the last operation
        case 22:
            return LAST_CALL_TRANSACTION - 2;
        case 23:
            return LAST_CALL_TRANSACTION + 1;
        default:
            break;
    }
    uint32_t code = 0;
    const size_t taken = *size < sizeof(code) ? *size : sizeof(code);
    std::memcpy(&code, *data, taken);
    *data += taken;
    *size -= taken;
    return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created once: the binder of one service object serves every input, as a service would.
    static const ::ndk::SpAIBinder service = ::ndk::SharedRefBase::make<FuzzDisplay>()->asBinder();
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    const transaction_code_t code = codeOf(selector, &data, &size);

    NothingLeft nothingLeft;
    AParcel* request = nullptr;
    check(AIBinder_prepareTransaction(service.get(), &request) == STATUS_OK, "prepare");
    if ((selector & kRawRequest) != 0) AParcel_reset(request);
    if (size > 0) check(AParcel_unmarshal(request, data, size) == STATUS_OK, "request bytes");

    AParcel* reply = nullptr;
    const binder_status_t status =
            AIBinder_transact(service.get(), code, &request, &reply, FLAG_PRIVATE_VENDOR);
    check(request == nullptr, "the transaction takes the request");
    const bool interfaceCode = code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION;
    if (status == STATUS_OK && interfaceCode) {
        // A transaction of the interface that succeeds has always written a status header first
        // (the platform answers its own codes, such as ping, in its own way).
        AStatus* header = nullptr;
        check(AParcel_readStatusHeader(reply, &header) == STATUS_OK, "reply without a header");
        AStatus_delete(header);
    } else if (status != STATUS_OK) {
        check(reply == nullptr, "a failed transaction hands out no reply");
    }
    AParcel_delete(reply);
    return 0;
}
