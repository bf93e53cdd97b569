// The proxy's fallback on the process-wide default implementation. The slot can be filled but
// never emptied again, so this binary runs its phases in order: empty slot, the stock fallback,
// then an implementation that records what reaches it.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fake_display.h"
#include "scripted_peer.h"

namespace {

using namespace quenvar_test;
using display::IDisplay;
using ndk::ScopedAStatus;

TEST(Fallback, TakenOnlyWhenTheTransactionItselfReportsAnUnknownCode) {
    ScriptedPeer peer;  // knows no code
    auto proxy = peer.newProxy();
    const std::string unknown = describe(ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION));

    // Nothing installed: the unknown code is the answer.
    ASSERT_EQ(IDisplay::getDefaultImpl(), nullptr);
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE("empty slot, " + operation.name);
        Outcome outcome = operation.call(*proxy);
        EXPECT_EQ(describe(outcome.status), unknown);
        EXPECT_EQ(outcome.result, operation.untouchedResult);
    }
    EXPECT_EQ(peer.transactionCount(), everyOperation().size());

    // The stock fallback answers for the service; its version and hash are never cached.
    ASSERT_TRUE(IDisplay::setDefaultImpl(ndk::SharedRefBase::make<display::IDisplayDefault>()));
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE("stock fallback, " + operation.name);
        for (int call = 0; call < 2; ++call) {
            peer.forgetTransactions();
            Outcome outcome = operation.call(*proxy);
            if (operation.isMeta) {
                EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::ok()));
                EXPECT_EQ(outcome.result, operation.code == 16777215 ? "0" : "\"\"");
            } else {
                EXPECT_EQ(describe(outcome.status), unknown);
                EXPECT_EQ(outcome.result, operation.untouchedResult);
            }
            EXPECT_EQ(peer.transactionCount(), 1u);
        }
    }

    // An implementation of one's own gets the caller's own inputs and result place.
    auto fallback = ndk::SharedRefBase::make<FakeDisplay>();
    ASSERT_TRUE(IDisplay::setDefaultImpl(fallback));
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE("own fallback, " + operation.name);
        fallback->reset();
        Outcome outcome = operation.call(*proxy);
        EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::ok()));
        EXPECT_EQ(outcome.result, operation.serviceResult);
        const std::string inputs = operation.isMeta ? "" : operation.inputs;
        EXPECT_EQ(fallback->calls(), (std::vector<Call>{{operation.name, inputs}}));
    }

    // Any other answer, even an error the service itself reports, is not the fallback's business.
    const Header unsupported{EX_UNSUPPORTED_OPERATION, 0, "not here"};
    for (const auto& [what, script, status] : std::vector<std::tuple<std::string, Script, std::string>>{
                 {"service error", repliesStatus(unsupported), describe(statusOf(unsupported))},
                 {"dead service", transactionFails(STATUS_DEAD_OBJECT),
                  describe(ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT))},
         }) {
        peer.answer(script);
        for (const OperationCase& operation : everyOperation()) {
            SCOPED_TRACE(what + ", " + operation.name);
            fallback->reset();
            Outcome outcome = operation.call(*proxy);
            EXPECT_EQ(describe(outcome.status), status);
            EXPECT_EQ(outcome.result, operation.untouchedResult);
            EXPECT_EQ(fallback->calls(), std::vector<Call>{});
        }
    }
}

}  // namespace
