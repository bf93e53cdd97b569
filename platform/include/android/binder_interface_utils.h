/*
 * Base classes of interface objects.
 *
 * Interface objects live only under shared ownership: create them with SharedRefBase::make<T>()
 * (storage from malloc, returned with free) and hand them around as std::shared_ptr. A service
 * derives from BnCInterface<I>, whose binder is created on first request and cached weakly; a
 * client proxy derives from BpCInterface<I>, which holds the remote binder.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

/** Root of every interface object: the shared ownership that all its pointers share. */
class SharedRefBase {
public:
    SharedRefBase() {}
    virtual ~SharedRefBase() {
        std::call_once(mFlagThis,
                       [] { internal::fatal("SharedRefBase: no ref created during lifetime"); });
        if (mThis.lock() != nullptr) {
            internal::fatal(
                    "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
                    "double-owned?");
        }
    }

    /** A shared pointer to this object; all of them share one count. */
    template <typename CHILD>
    std::shared_ptr<CHILD> ref() {
        std::shared_ptr<SharedRefBase> thiz = mThis.lock();
        std::call_once(mFlagThis, [&] {
            // If the count cannot be allocated, shared_ptr hands the object to its deleter at
            // once, inside this call_once: the deleter must not destroy it then (the destructor
            // would wait on this very flag). The flag stays unset and the failure propagates.
            thiz = std::shared_ptr<SharedRefBase>(this, Deleter{});
            std::get_deleter<Deleter>(thiz)->owns = true;
            mThis = thiz;
        });
        return std::static_pointer_cast<CHILD>(std::move(thiz));
    }
    template <typename CHILD>
    std::shared_ptr<const CHILD> ref() const {
        return const_cast<SharedRefBase*>(this)->ref<CHILD>();
    }

    /** The only way to create an interface object. */
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        try {
            return t->template ref<T>();
        } catch (...) {
            // Never shared: destroyed here, without the complaint about an object that was.
            std::call_once(t->mFlagThis, [] {});
            delete t;
            throw;
        }
    }

    static void operator delete(void* p) { std::free(p); }

protected:
    static void* operator new(size_t size) {
        void* p = std::malloc(size);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }

private:
    struct Deleter {
        bool owns = false;
        void operator()(SharedRefBase* p) const {
            if (owns) delete p;
        }
    };

    // Arrays and placement would escape the shared-ownership rule.
    static void* operator new[](size_t) = delete;
    static void* operator new(size_t, void*) = delete;

    std::once_flag mFlagThis;
    std::weak_ptr<SharedRefBase> mThis;
};

/** The interface base that every binder interface derives from. */
class ICInterface : public SharedRefBase {
public:
    ICInterface() {}
    virtual ~ICInterface() {}

    /** The binder of this object: its local binder, or the remote binder a proxy holds. */
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;
    /** Writes a description of the object's state to fd. Does nothing unless overridden. */
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
        return STATUS_OK;
    }
    /** Runs a shell command. Does nothing unless overridden. */
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                               const char** /*argv*/, uint32_t /*argc*/) {
        return STATUS_OK;
    }

    /** A local binder's user data: a shared reference to the object it was created for. */
    struct ICInterfaceData {
        std::shared_ptr<ICInterface> interface;

        static std::shared_ptr<ICInterface> getInterface(AIBinder* binder) {
            if (binder == nullptr) return nullptr;
            auto* data = static_cast<ICInterfaceData*>(AIBinder_getUserData(binder));
            if (data == nullptr) return nullptr;
            return data->interface;
        }

        static void* onCreate(void* args) {
            std::shared_ptr<ICInterface> object =
                    static_cast<ICInterface*>(args)->ref<ICInterface>();
            return new ICInterfaceData{std::move(object)};
        }
        static void onDestroy(void* userData) { delete static_cast<ICInterfaceData*>(userData); }

        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs) {
            std::shared_ptr<ICInterface> object = getInterface(binder);
            if (object == nullptr) return STATUS_DEAD_OBJECT;
            return object->dump(fd, args, numArgs);
        }
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc) {
            std::shared_ptr<ICInterface> object = getInterface(binder);
            if (object == nullptr) return STATUS_DEAD_OBJECT;
            return object->handleShellCommand(in, out, err, argv, argc);
        }
    };
};

/** Service base for interface INTERFACE: one live binder per object, created on demand. */
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
public:
    BnCInterface() {}
    virtual ~BnCInterface() {}

    SpAIBinder asBinder() override final;
    bool isRemote() override final { return false; }

protected:
    /** Makes a new binder for this object; called only by asBinder, under its lock. */
    virtual SpAIBinder createBinder() = 0;

private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

/** Client base for interface INTERFACE: holds the binder its calls go to. */
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    virtual ~BpCInterface() {}

    SpAIBinder asBinder() override final { return mBinder; }
    bool isRemote() override final { return AIBinder_isRemote(mBinder.get()); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return AIBinder_dump(asBinder().get(), fd, args, numArgs);
    }

private:
    SpAIBinder mBinder;
};

template <typename INTERFACE>
SpAIBinder BnCInterface<INTERFACE>::asBinder() {
    std::lock_guard<std::mutex> lock(mMutex);
    SpAIBinder binder;
    if (mWeakBinder.get() != nullptr) binder = mWeakBinder.promote();
    if (binder.get() == nullptr) {
        binder = createBinder();
        mWeakBinder.set(AIBinder_Weak_new(binder.get()));
    }
    return binder;
}

}  // namespace ndk
