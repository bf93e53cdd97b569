// A remote binder without a transport: the far side is a binder of this very process. It copies
// request and reply like a transport would, so that client code meets the same boundary (no
// shared parcel, positions reset, objects re-referenced) as across processes.
#include <unistd.h>

#include <memory>

#include "binder_internal.h"
#include "guard.h"
#include "hostbinder/test_hooks.h"

namespace hostbinder {
namespace {

class LoopbackPeer final : public RemotePeer {
public:
    explicit LoopbackPeer(AIBinder* target) : mTarget(target) { mTarget->incStrong(); }
    ~LoopbackPeer() override { mTarget->decStrong(); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override {
        AParcel delivered;
        binder_status_t status = delivered.copyFrom(request);
        if (status != STATUS_OK) return status;
        AParcel answered;
        {
            // The far side sees the caller's credentials, which here are this process's own.
            CallingIdentityScope caller(getuid(), getpid(), /*descriptors=*/true);
            status = mTarget->transact(code, delivered, &answered, flags);
        }
        if (status != STATUS_OK || (flags & FLAG_ONEWAY) != 0) return status;
        return reply->copyFrom(answered);
    }

    // The target is kept alive by this peer, so the far side never dies.
    bool isAlive() const override { return true; }
    // Copying a parcel duplicates its descriptors, as passing them to another process would.
    bool carriesDescriptors() const override { return true; }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return mTarget->dump(fd, args, numArgs);
    }

private:
    AIBinder* const mTarget;
};

}  // namespace
}  // namespace hostbinder

extern "C" AIBinder* ABinderHost_newLoopbackRemote(AIBinder* target) {
    if (target == nullptr) return nullptr;
    return hostbinder::guardPointer([&]() -> AIBinder* {
        return hostbinder::newRemoteBinder(std::make_shared<hostbinder::LoopbackPeer>(target));
    });
}
