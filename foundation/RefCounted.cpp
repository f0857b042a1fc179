#include "foundation/RefCounted.h"

int32_t RefCounted::addRef() {
    if (count_ < 0) return 0;
    lock_.lock();
    if (count_ >= 0) ++count_;
    int32_t c = count_ < 0 ? 0 : count_;
    lock_.unlock();
    return c;
}

int32_t RefCounted::release() {
    if (count_ < 1) return 0;
    lock_.lock();
    if (count_ > 1) {
        int32_t c = --count_;
        lock_.unlock();
        return c;
    }
    if (count_ < 1) { // another thread went first, or the object is uncounted
        lock_.unlock();
        return 0;
    }
    count_ = 0;
    lock_.unlock();
    try {
        onFinalRelease();
    } catch (...) {
    }
    try {
        delete this;
    } catch (...) {
    }
    return 0;
}

void RefCounted::releaseIfUnreferenced() {
    lock_.lock();
    // A positive count is held by somebody; a negative one is never counted.
    bool unreferenced = count_ == 0;
    lock_.unlock();
    if (!unreferenced) return;
    onFinalRelease();
    delete this;
}
