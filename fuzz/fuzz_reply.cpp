// Arbitrary bytes as the reply a client proxy reads: a fresh BpDisplay calls one operation on a
// scripted far end that answers with the input's bytes and transport result.
//
// Input: [call] [outcome] [reply data...]. Call: 0-19 modulo 20, the calls in code order (the two
// meta-transactions last). Outcome modulo 16: 0-11 the transaction succeeds with the data as its
// reply, 12-15 it fails with STATUS_UNKNOWN_TRANSACTION (the stock fallback is installed),
// STATUS_DEAD_OBJECT, STATUS_BAD_VALUE or STATUS_FAILED_TRANSACTION.
#include <array>

#include "fuzz_display.h"

using namespace ::quenvar_fuzz;

namespace {

binder_status_t transportOf(uint8_t outcome) {
    constexpr std::array<binder_status_t, 4> kFailures = {STATUS_UNKNOWN_TRANSACTION,
                                                          STATUS_DEAD_OBJECT, STATUS_BAD_VALUE,
                                                          STATUS_FAILED_TRANSACTION};
    const uint8_t index = outcome & 0x0f;
    return index < 12 ? STATUS_OK : kFailures[index - 12];
}

// The service's own answer (not the proxy's or the fallback's) must come back unchanged, with the
// caller's result untouched.
bool fromService(const ScopedAStatus& status) {
    return !status.isOk() && status.getExceptionCode() != EX_TRANSACTION_FAILED;
}

template <typename Result, typename Call>
void callWith(IDisplay& proxy, Result sentinel, Call&& call) {
    Result result = sentinel;
    const ScopedAStatus status = call(proxy, &result);
    check(status.get() != nullptr, "every call returns a status");
    if (fromService(status)) check(result == sentinel, "result written after a failed status");
}

void callOne(IDisplay& p, size_t call) {
    const DisplayOutInfo info{-5, "before"};
    const DISPLAY_RET ret = static_cast<DISPLAY_RET>(0x5a5a);
    switch (call) {
        case 0:
            return callWith(p, 77,
                            [](IDisplay& d, int32_t* r) { return d.displayGetBrightness(r); });
        case 1:
            return callWith(p, info,
                            [](IDisplay& d, DisplayOutInfo* r) { return d.displayGetFps(11, r); });
        case 2:
            return callWith(p, info, [](IDisplay& d, DisplayOutInfo* r) {
                return d.displayGetFpsSequence(12, r);
            });
        case 3:
            return callWith(p, info,
                            [](IDisplay& d, DisplayOutInfo* r) { return d.displayGetInfo(13, r); });
        case 4:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displaySetAodBrightness(14, r);
            });
        case 5:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displaySetBrightness(15, r);
            });
        case 6:
            return callWith(p, ret,
                            [](IDisplay& d, DISPLAY_RET* r) { return d.displaySetFps(16, r); });
        case 7:
            return callWith(p, 77,
                            [](IDisplay& d, int32_t* r) { return d.getDisplayPanelType(r); });
        case 8:
            return callWith(p, info, [](IDisplay& d, DisplayOutInfo* r) {
                return d.mftDisplayTest(DISPLAY_TEST_MODE::FACTORY, DISPLAY_TEST_ITEM::FLICKER, r);
            });
        case 9:
            return callWith(p, ret,
                            [](IDisplay& d, DISPLAY_RET* r) { return d.mftSetEndTimeOfAgeing(r); });
        case 10:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.setColortemperature(17, r);
            });
        case 11:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displayWriteToOeminfo(18, r);
            });
        case 12:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displayWriteToOeminfoExt(19, 20, r);
            });
        case 13:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.KXsetLightBrightness(21, r);
            });
        case 14:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                const std::vector<LightState> states = {{1, {2, 3}, 4, 5, 6}, {7, {}, 8, 9, 10}};
                return d.KXsetLight(KXType::BATTERY, states, r);
            });
        case 15:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displaySetIdleMode(22, r);
            });
        case 16:
            return callWith(p, ret, [](IDisplay& d, DISPLAY_RET* r) {
                return d.displaySetSelfAdaptMinFps(23, r);
            });
        case 17:
            return callWith(p, info, [](IDisplay& d, DisplayOutInfo* r) {
                return d.DisplayUniversal(24, DISPLAY_DATA{25, "command"}, r);
            });
        default:
            break;
    }
}

// The meta-transactions, asked twice: the far end answers the same bytes every time, so the
// second answer (from the cache or from a second transaction) must equal the first.
template <typename Result, typename Ask>
void askTwice(IDisplay& proxy, Result sentinel, Ask&& ask) {
    Result first = sentinel;
    const ScopedAStatus firstStatus = ask(proxy, &first);
    if (fromService(firstStatus)) check(first == sentinel, "result written after a failed status");
    Result second = sentinel;
    const ScopedAStatus secondStatus = ask(proxy, &second);
    check(firstStatus.isOk() == secondStatus.isOk(), "a second query answers differently");
    if (firstStatus.isOk()) check(first == second, "a second query answers another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed =
            IDisplay::setDefaultImpl(::ndk::SharedRefBase::make<
                                     ::aidl::vendor::zarvo::hardware::quenvar::IDisplayDefault>());
    check(installed, "default implementation");
    if (size < 2) return 0;
    const size_t call = data[0] % kCallCount;
    const binder_status_t transport = transportOf(data[1]);
    ScriptedPeer& peer = ScriptedPeer::instance();
    peer.script(transport, data + 2, size - 2);

    NothingLeft nothingLeft;
    // A fresh proxy every time, so that the version and hash caches start empty.
    const std::shared_ptr<IDisplay> proxy = ::ndk::SharedRefBase::make<BpDisplay>(peer.binder());
    if (call == kVersionCall) {
        askTwice(*proxy, -7, [](IDisplay& d, int32_t* r) { return d.getInterfaceVersion(r); });
    } else if (call == kHashCall) {
        askTwice(*proxy, std::string("before"),
                 [](IDisplay& d, std::string* r) { return d.getInterfaceHash(r); });
    } else {
        callOne(*proxy, call);
        check(peer.transactions() == 1, "one transaction per call");
    }
    return 0;
}
