#pragma once

#include <android/binder_interface_utils.h>

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#pragma GCC visibility push(default)

// Instantiated once, in the library, and exported from it.
extern template class __attribute__((visibility("default"))) ::ndk::BnCInterface<::aidl::vendor::zarvo::hardware::quenvar::IDisplay>;

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * Base of a display service: derive from it, implement the 18 operations, create the object with
 * ndk::SharedRefBase::make<YourService>() and hand out asBinder(). Transactions arrive on the
 * platform's binder threads, concurrently, also for one object: serialise inside the operations
 * where the service needs it. The version and hash transactions are answered by the library.
 */
class BnDisplay : public ::ndk::BnCInterface<IDisplay> {
public:
    BnDisplay();
    virtual ~BnDisplay();

    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

protected:
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar

#pragma GCC visibility pop
