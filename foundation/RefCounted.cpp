#include "foundation/RefCounted.h"

int32_t RefCounted::addRef() {
    if (count_.load() < 0) return 0;
    lock_.lock();
    int32_t c = count_.load();
    if (c >= 0) count_.store(++c);
    lock_.unlock();
    return c < 0 ? 0 : c;
}

int32_t RefCounted::release() {
    if (count_.load() < 1) return 0;
    lock_.lock();
    int32_t c = count_.load();
    if (c > 1) {
        count_.store(--c);
        lock_.unlock();
        return c;
    }
    if (c < 1) { // another thread went first, or the object is uncounted
        lock_.unlock();
        return 0;
    }
    count_.store(0);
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
    bool unreferenced = count_.load() == 0;
    lock_.unlock();
    if (!unreferenced) return;
    onFinalRelease();
    delete this;
}
