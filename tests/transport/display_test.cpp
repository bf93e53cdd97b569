// The interface library over the transport: a connected binder of a display service becomes a
// proxy and calls through it reach the service; a binder of another interface becomes none; a
// service that dies fails the proxy's calls promptly while its cached answers still stand.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>
#include <android/binder_status.h>
#include <hostbinder/transport.h>

#include "probe.h"
#include "tiny_display.h"
#include "transport_test_util.h"

namespace {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;

// Both services live in this process, yet each is reached over its socket, so the test can compare
// what a proxy sent with what the service object holds.
TEST(TransportDisplayTest, ConnectedDisplayBinderBecomesAProxy) {
    transport_test::SocketDir dir;
    const std::string displayPath = dir.path("display.sock");
    const std::string probePath = dir.path("probe.sock");
    auto service = ::ndk::SharedRefBase::make<tiny::TinyDisplay>();
    ::ndk::SpAIBinder serviceBinder = service->asBinder();
    // A raw strong reference that no smart pointer holds, so the test gives it back itself with
    // the decStrong at the end.
    AIBinder* probeRoot = probe::newProbe();
    ABinderHost_Server* displayServer = nullptr;
    ABinderHost_Server* probeServer = nullptr;
    ASSERT_EQ(ABinderHost_serve(displayPath.c_str(), serviceBinder.get(), nullptr, &displayServer),
              STATUS_OK);
    ASSERT_EQ(ABinderHost_serve(probePath.c_str(), probeRoot, nullptr, &probeServer), STATUS_OK);

    // Each connect stores a strong reference here and an SpAIBinder adopts it at once, which is
    // why the same variable can serve the second connect.
    AIBinder* raw = nullptr;
    ASSERT_EQ(ABinderHost_connect(displayPath.c_str(), &raw), STATUS_OK);
    ::ndk::SpAIBinder connected(raw);
    std::shared_ptr<q::IDisplay> display = q::IDisplay::fromBinder(connected);
    ASSERT_NE(display, nullptr);
    // For a binder implemented in this process fromBinder can return the service object itself;
    // the cast shows that the connected one got a proxy instead.
    EXPECT_NE(std::dynamic_pointer_cast<q::BpDisplay>(display), nullptr);
    EXPECT_TRUE(display->isRemote());
    // Starts at a value the test does not expect, so SUCCESS can only have come from the reply.
    q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
    ASSERT_TRUE(display->displaySetBrightness(173, &ret).isOk());
    EXPECT_EQ(ret, q::DISPLAY_RET::SUCCESS);
    EXPECT_EQ(service->brightness.load(), 173);
    int32_t version = 0;
    ASSERT_TRUE(display->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, q::IDisplay::version);

    ASSERT_EQ(ABinderHost_connect(probePath.c_str(), &raw), STATUS_OK);
    ::ndk::SpAIBinder other(raw);
    // The probe's class carries the descriptor hostbinder.test.IProbe, which does not match the
    // display's, so no proxy is made.
    EXPECT_EQ(q::IDisplay::fromBinder(other), nullptr);

    // The proxy holds a reference to the binder of its own, so both it and the SpAIBinder must let
    // go before the client side is released; the servers stop after that.
    display.reset();
    connected.set(nullptr);
    other.set(nullptr);
    ABinderHost_Server_shutdown(displayServer);
    ABinderHost_Server_shutdown(probeServer);
    AIBinder_decStrong(probeRoot);
}

TEST(TransportDisplayTest, KilledServiceFailsTheProxyPromptlyAndCachedAnswersStand) {
    transport_test::SocketDir dir;
    const std::string path = dir.path("display.sock");
    // A process of its own, so that it can be killed without taking the test down.
    transport_test::Helper service({"display", path});
    ASSERT_TRUE(service.waitReady());
    AIBinder* raw = nullptr;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &raw), STATUS_OK);
    ::ndk::SpAIBinder connected(raw);
    std::shared_ptr<q::IDisplay> display = q::IDisplay::fromBinder(connected);
    ASSERT_NE(display, nullptr);
    int32_t version = 0;
    std::string hash;
    // The proxy keeps the version and hash from these first answers; without both calls before the
    // kill, the later ones would need the dead service.
    ASSERT_TRUE(display->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(display->getInterfaceHash(&hash).isOk());
    q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
    ASSERT_TRUE(display->displaySetBrightness(9, &ret).isOk());

    service.kill9();
    const auto killed = transport_test::Clock::now();
    // Neither the FAILURE set at first nor the SUCCESS of a served call, so a failed call that
    // wrote a result would show.
    ret = q::DISPLAY_RET::BUSY;
    ::ndk::ScopedAStatus status = display->displaySetBrightness(10, &ret);
    const auto answered = transport_test::Clock::now();
    EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT) << status.getDescription();
    EXPECT_EQ(ret, q::DISPLAY_RET::BUSY) << "the result stays as the caller left it";
    EXPECT_LT(answered - killed, std::chrono::milliseconds(100));
    EXPECT_FALSE(AIBinder_isAlive(connected.get()));

    // Clearing both makes sure the values compared below come from the proxy's cache and not from
    // the earlier reads.
    version = 0;
    hash.clear();
    EXPECT_TRUE(display->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, q::IDisplay::version);
    EXPECT_TRUE(display->getInterfaceHash(&hash).isOk());
    EXPECT_EQ(hash, q::IDisplay::hash);
}

}  // namespace
