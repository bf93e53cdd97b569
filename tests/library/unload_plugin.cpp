// Loaded and unloaded by the unload test: the only thing in that process that links the
// interface library, so that its dlclose is what unloads the library.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_interface_utils.h>

#include <string>
#include <tuple>

#include "../forwarding_display.h"

namespace display = aidl::vendor::zarvo::hardware::quenvar;

namespace {

// Counts its own end in memory that outlives both shared objects.
class CountingDefault : public display::IDisplayDefault {
public:
    explicit CountingDefault(int* ended) : mEnded(ended) {}
    ~CountingDefault() override { ++*mEnded; }

private:
    int* mEnded;
};

// Answers DisplayUniversal with the text it was given; every other operation with OK alone.
class EchoText : public quenvar_test::ForwardingDisplay<EchoText> {
public:
    template <auto Method, typename R, typename... Inputs>
    Status serve(R* result, const Inputs&... inputs) {
        if constexpr (display::kOperationCode<Method> ==
                      display::kOperationCode<&IDisplay::DisplayUniversal>) {
            result->text = std::get<1>(std::tie(inputs...)).text;
        }
        return Status::ok();
    }
};

}  // namespace

// One call with a text longer than a string's inline room, served on the calling thread.
extern "C" __attribute__((visibility("default"))) bool serveTextCall() {
    auto service = ndk::SharedRefBase::make<EchoText>();
    auto proxy = ndk::SharedRefBase::make<display::BpDisplay>(service->asBinder());
    const std::string text(40, 't');
    display::DisplayOutInfo result;
    return proxy->DisplayUniversal(1, {2, text}, &result).isOk() && result.text == text;
}

// Installs a default implementation into a slot that must still be empty, as on a fresh load.
extern "C" __attribute__((visibility("default"))) bool installCountingDefault(int* ended) {
    if (display::IDisplay::getDefaultImpl() != nullptr) return false;
    return display::IDisplay::setDefaultImpl(ndk::SharedRefBase::make<CountingDefault>(ended));
}
