// Root of shared objects: a reference count that starts at 1, guarded by a pooled
// lock. The release that takes it to 0 runs onFinalRelease and deletes the object;
// a negative count marks an object that is never counted (members and globals).
// Shared objects are released, never deleted directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "foundation/LockBase.h"

class RefCounted {
  public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    virtual void onFinalRelease() {}
    // New count; 0 for an uncounted object.
    virtual int32_t addRef();
    // Count left; 0 after the last reference and for uncounted objects.
    virtual int32_t release();
    // Destroys the object if its count is exactly 0.
    virtual void releaseIfUnreferenced();

    int32_t refCount() const { return count_.load(std::memory_order_relaxed); }
    // Marks a member or global object that must never be deleted by counting.
    void markUncounted() { count_ = -1; }

    static int32_t addRef(RefCounted* o) { return o ? o->addRef() : 0; }
    static int32_t release(RefCounted* o) { return o ? o->release() : 0; }

  private:
    void destroy();
    HashedLock lock_;
    // Changed only under lock_; read without it for the uncounted fast path.
    std::atomic<int32_t> count_{1};
};

// Holds one reference to a RefCounted object; the destructor releases it.
template <class T = RefCounted> class RefPtr {
  public:
    RefPtr() = default;
    // Adopts a reference the caller already owns (e.g. fresh from new).
    explicit RefPtr(T* adopt) : p_(adopt) {}
    RefPtr(const RefPtr& o) : p_(o.p_) {
        if (p_ && p_->addRef() == 0) p_ = nullptr;
    }
    RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    RefPtr& operator=(RefPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~RefPtr() {
        if (p_) p_->release();
    }

    // Takes a further reference on the held object; forgets an uncounted one.
    int32_t addRef() {
        if (!p_) return 0;
        int32_t r = p_->addRef();
        if (r == 0) p_ = nullptr;
        return r;
    }
    // Gives up one reference; forgets the object once the last one went.
    int32_t release() {
        if (!p_) return 0;
        int32_t r = p_->release();
        if (r == 0) p_ = nullptr;
        return r;
    }
    void reset() {
        if (p_) p_->release();
        p_ = nullptr;
    }
    // Adopts a new reference, releasing the old one.
    void reset(T* adopt) {
        T* old = std::exchange(p_, adopt);
        if (old) old->release();
    }
    // Takes its own reference on a borrowed object.
    static RefPtr share(T* o) {
        RefPtr r;
        if (o && o->addRef() != 0) r.p_ = o;
        return r;
    }
    T* detach() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};
