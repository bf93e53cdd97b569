// Two binder interfaces written by hand with the ndk:: classes, in the shape an interface
// compiler gives them: an interface class, its binder class defined once with
// AIBinder_Class_define, a service base (Bn) that unpacks each call and a proxy (Bp) that packs it.
//
//   interface IPanelListener {
//       void onPanelEvent(bool on, long timestampNs, float level, in String[] tags,
//                         in ParcelFileDescriptor details);
//   }
//   interface IPanelEvents {
//       void subscribe(IPanelListener listener);
//   }
//
// Each method's code is FIRST_CALL_TRANSACTION plus its position. A request holds the interface
// token (written by AIBinder_prepareTransaction) and the arguments in order; a reply holds the
// status header, then results (none here).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <android/binder_status.h>

#include <memory>
#include <string>
#include <vector>

namespace example {

// --- IPanelListener ------------------------------------------------------------------------

class IPanelListener : public ndk::ICInterface {
  public:
    // Both ends must use this exact string: it names the binder class, goes out in the token of a
    // request, and is what AIBinder_associateClass matches against a remote binder.
    static constexpr const char* descriptor = "example.IPanelListener";
    // FIRST_CALL_TRANSACTION is 1, so this code is 1, as is TRANSACTION_subscribe below. They
    // don't clash, because each interface has its own transact callback. A new method takes the
    // next offset; renumbering would break peers already built.
    static constexpr transaction_code_t TRANSACTION_onPanelEvent = FIRST_CALL_TRANSACTION + 0;

    virtual ndk::ScopedAStatus onPanelEvent(bool on, int64_t timestampNs, float level,
                                            const std::vector<std::string>& tags,
                                            const ndk::ScopedFileDescriptor& details) = 0;

    static std::shared_ptr<IPanelListener> fromBinder(const ndk::SpAIBinder& binder);
    // This pair lets ndk::AParcel_writeData and ndk::AParcel_readData carry a shared_ptr of this
    // interface, which subscribe needs for its argument. IPanelEvents is not passed as an argument
    // here, so it has no such pair.
    static binder_status_t writeToParcel(AParcel* parcel,
                                         const std::shared_ptr<IPanelListener>& listener);
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IPanelListener>* listener);
};

namespace internal {
// Declared ahead of its body because listenerClass needs its address, while the body needs
// BnPanelListener, which in turn needs listenerClass.
binder_status_t onTransactListener(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                   AParcel* out);
binder_status_t onTransactEvents(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                 AParcel* out);

inline AIBinder_Class* listenerClass() {
    // The static makes the definition run once, even if several threads arrive together. Local
    // binders are matched by class pointer, so a second definition with the same descriptor would
    // not be accepted for them.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            IPanelListener::descriptor, ndk::ICInterface::ICInterfaceData::onCreate,
            ndk::ICInterface::ICInterfaceData::onDestroy, onTransactListener);
    return clazz;
}

// A reply's status header, then nothing: what every method here answers.
inline binder_status_t writeStatus(AParcel* out, const ndk::ScopedAStatus& status) {
    return AParcel_writeStatusHeader(out, status.get());
}

// Sends a prepared request (the call takes it) and reads the status header of its reply.
inline ndk::ScopedAStatus finishCall(AIBinder* binder, transaction_code_t code,
                                     ndk::ScopedAParcel& in) {
    ndk::ScopedAParcel out;
    // AIBinder_transact takes the request over even when it fails, so the wrapper lets go of it
    // first; otherwise its destructor would delete the parcel a second time.
    AParcel* request = in.release();
    binder_status_t status = AIBinder_transact(binder, code, &request, out.getR(), 0);
    // A transport failure, such as a dead process, leaves no header to read, so its code is
    // wrapped as a status here. An exception raised by the other side arrives through the header
    // instead.
    if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
    AStatus* remote = nullptr;
    status = AParcel_readStatusHeader(out.get(), &remote);
    if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
    // The wrapper now owns the AStatus that reading the header allocated, and deletes it.
    return ndk::ScopedAStatus(remote);
}
}  // namespace internal

// A subclass supplies onPanelEvent. asBinder() calls createBinder when no live binder exists yet
// and hands out that same binder while it lives.
class BnPanelListener : public ndk::BnCInterface<IPanelListener> {
  protected:
    ndk::SpAIBinder createBinder() override {
        // onCreate takes the object as its interface base.
        auto* object = static_cast<ndk::ICInterface*>(this);
        // onCreate takes a shared_ptr to the object from this pointer, so the object must come
        // from ndk::SharedRefBase::make. That reference keeps the listener alive as long as its
        // binder, even after its creator lets go.
        return ndk::SpAIBinder(AIBinder_new(internal::listenerClass(), static_cast<void*>(object)));
    }
};

class BpPanelListener : public ndk::BpCInterface<IPanelListener> {
  public:
    explicit BpPanelListener(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}

    ndk::ScopedAStatus onPanelEvent(bool on, int64_t timestampNs, float level,
                                    const std::vector<std::string>& tags,
                                    const ndk::ScopedFileDescriptor& details) override {
        ndk::ScopedAParcel in;
        binder_status_t status = AIBinder_prepareTransaction(asBinder().get(), in.getR());
        // Values carry no names or tags, so the order must match the reads in onTransactListener.
        // The bool takes 4 bytes, the timestamp 8 and the level 4, so tags start 16 bytes into the
        // arguments.
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), on);
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), timestampNs);
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), level);
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), tags);
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), details);
        // The first error skips the remaining writes and nothing is sent; the request is still
        // owned by in, which frees it.
        if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
        return internal::finishCall(asBinder().get(), TRANSACTION_onPanelEvent, in);
    }
};

inline binder_status_t internal::onTransactListener(AIBinder* binder, transaction_code_t code,
                                                    const AParcel* in, AParcel* out) {
    // The cast holds because binders of this class are made in BnPanelListener::createBinder, so
    // the interface behind them is a BnPanelListener.
    auto listener = std::static_pointer_cast<BnPanelListener>(
            ndk::ICInterface::ICInterfaceData::getInterface(binder));
    if (listener == nullptr) return STATUS_DEAD_OBJECT;
    switch (code) {
        case IPanelListener::TRANSACTION_onPanelEvent: {
            bool on = false;
            int64_t timestampNs = 0;
            float level = 0;
            std::vector<std::string> tags;
            // This frame owns the descriptor and closes it when the case ends. A listener that
            // needs it after onPanelEvent returns has to duplicate it, and likewise copy the tags.
            ndk::ScopedFileDescriptor details;
            // Nothing here reads the interface token, so in must arrive positioned just past it.
            binder_status_t status = ndk::AParcel_readData(in, &on);
            if (status == STATUS_OK) status = ndk::AParcel_readData(in, &timestampNs);
            if (status == STATUS_OK) status = ndk::AParcel_readData(in, &level);
            if (status == STATUS_OK) status = ndk::AParcel_readData(in, &tags);
            if (status == STATUS_OK) status = ndk::AParcel_readData(in, &details);
            // A request that cannot be read in full ends here, before the listener is called.
            if (status != STATUS_OK) return status;
            return writeStatus(out, listener->onPanelEvent(on, timestampNs, level, tags, details));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

inline std::shared_ptr<IPanelListener> IPanelListener::fromBinder(const ndk::SpAIBinder& binder) {
    // Associating checks the descriptor and gives a remote binder the class that
    // AIBinder_prepareTransaction needs to write the token. A proxy built directly, without this
    // step, could not prepare its calls.
    if (binder.get() == nullptr ||
        !AIBinder_associateClass(binder.get(), internal::listenerClass())) {
        return nullptr;
    }
    // A listener of this very process comes back as itself, not as a proxy of itself.
    if (std::shared_ptr<ndk::ICInterface> local =
                ndk::ICInterface::ICInterfaceData::getInterface(binder.get());
        local != nullptr && !AIBinder_isRemote(binder.get())) {
        // Calls through this pointer are plain virtual calls on the caller's thread, with no
        // parcel and no transact callback.
        return std::static_pointer_cast<IPanelListener>(local);
    }
    return ndk::SharedRefBase::make<BpPanelListener>(binder);
}

inline binder_status_t IPanelListener::writeToParcel(
        AParcel* parcel, const std::shared_ptr<IPanelListener>& listener) {
    // A null listener travels as a null binder. Otherwise asBinder() gives a local listener's
    // binder, creating it if needed, or the remote binder behind a proxy, so a received listener
    // can be passed on.
    return AParcel_writeStrongBinder(parcel,
                                     listener == nullptr ? nullptr : listener->asBinder().get());
}

inline binder_status_t IPanelListener::readFromParcel(const AParcel* parcel,
                                                      std::shared_ptr<IPanelListener>* listener) {
    ndk::SpAIBinder binder;
    binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR());
    if (status != STATUS_OK) return status;
    *listener = fromBinder(binder);
    // The result is STATUS_OK even if fromBinder stored nullptr, which happens for a null binder
    // and for one of another interface. The pointer has to be tested separately.
    return STATUS_OK;
}

// --- IPanelEvents --------------------------------------------------------------------------

class IPanelEvents : public ndk::ICInterface {
  public:
    static constexpr const char* descriptor = "example.IPanelEvents";
    static constexpr transaction_code_t TRANSACTION_subscribe = FIRST_CALL_TRANSACTION + 0;

    virtual ndk::ScopedAStatus subscribe(const std::shared_ptr<IPanelListener>& listener) = 0;

    static std::shared_ptr<IPanelEvents> fromBinder(const ndk::SpAIBinder& binder);
};

namespace internal {
inline AIBinder_Class* eventsClass() {
    // Being separate from the listener's class, it makes IPanelEvents::fromBinder return nullptr
    // for a listener's binder.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            IPanelEvents::descriptor, ndk::ICInterface::ICInterfaceData::onCreate,
            ndk::ICInterface::ICInterfaceData::onDestroy, onTransactEvents);
    return clazz;
}
}  // namespace internal

class BnPanelEvents : public ndk::BnCInterface<IPanelEvents> {
  protected:
    ndk::SpAIBinder createBinder() override {
        // onCreate takes the object as its interface base.
        auto* object = static_cast<ndk::ICInterface*>(this);
        return ndk::SpAIBinder(AIBinder_new(internal::eventsClass(), static_cast<void*>(object)));
    }
};

class BpPanelEvents : public ndk::BpCInterface<IPanelEvents> {
  public:
    explicit BpPanelEvents(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}

    ndk::ScopedAStatus subscribe(const std::shared_ptr<IPanelListener>& listener) override {
        ndk::ScopedAParcel in;
        binder_status_t status = AIBinder_prepareTransaction(asBinder().get(), in.getR());
        // What travels is a reference to the listener's binder, not a copy of its state, so the
        // subscriber's process then serves calls on that object.
        if (status == STATUS_OK) status = ndk::AParcel_writeData(in.get(), listener);
        if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
        return internal::finishCall(asBinder().get(), TRANSACTION_subscribe, in);
    }
};

inline binder_status_t internal::onTransactEvents(AIBinder* binder, transaction_code_t code,
                                                  const AParcel* in, AParcel* out) {
    auto events = std::static_pointer_cast<BnPanelEvents>(
            ndk::ICInterface::ICInterfaceData::getInterface(binder));
    if (events == nullptr) return STATUS_DEAD_OBJECT;
    switch (code) {
        case IPanelEvents::TRANSACTION_subscribe: {
            std::shared_ptr<IPanelListener> listener;
            // This goes through IPanelListener::readFromParcel: a remote subscriber's listener
            // arrives as a BpPanelListener, a local one as the original object.
            binder_status_t status = ndk::AParcel_readData(in, &listener);
            if (status != STATUS_OK) return status;
            // subscribe runs to its end before the reply goes out, so a callback made inside it
            // reaches a subscriber that is still waiting.
            return writeStatus(out, events->subscribe(listener));
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

inline std::shared_ptr<IPanelEvents> IPanelEvents::fromBinder(const ndk::SpAIBinder& binder) {
    if (binder.get() == nullptr ||
        !AIBinder_associateClass(binder.get(), internal::eventsClass())) {
        return nullptr;
    }
    if (std::shared_ptr<ndk::ICInterface> local =
                ndk::ICInterface::ICInterfaceData::getInterface(binder.get());
        local != nullptr && !AIBinder_isRemote(binder.get())) {
        return std::static_pointer_cast<IPanelEvents>(local);
    }
    // Each call for a remote binder makes a new proxy, so two pointers can differ while their
    // asBinder() is the same.
    return ndk::SharedRefBase::make<BpPanelEvents>(binder);
}

}  // namespace example
