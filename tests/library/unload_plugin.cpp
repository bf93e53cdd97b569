// Loaded and unloaded by the unload test: the only thing in that process that links the
// interface library, so that its dlclose is what unloads the library.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_interface_utils.h>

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

}  // namespace

// Installs a default implementation into a slot that must still be empty, as on a fresh load.
extern "C" __attribute__((visibility("default"))) bool installCountingDefault(int* ended) {
    if (display::IDisplay::getDefaultImpl() != nullptr) return false;
    return display::IDisplay::setDefaultImpl(ndk::SharedRefBase::make<CountingDefault>(ended));
}
