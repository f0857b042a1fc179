/*
 * Implements the shared byte blocks and arrays, turning failed allocations into empty results and
 * bad indexes into no-ops. ObjectArray stores raw pointers that each stand for one reference: set
 * and push take a reference over, take hands it back, and clear releases what is left. Its count
 * is kept apart from the number of places, while the other arrays count their places directly.
 */
#include "foundation/ByteBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/TextUtils.h"

bool ByteBuffer::alloc(size_t n, bool zero) {
    free();
    if (n == 0) return true;
    try {
        bytes_.resize(n);
    } catch (const std::bad_alloc&) {
        // A size beyond what a vector can hold raises length_error rather than bad_alloc, so both
        // are caught and end in the same empty state.
        free();
        return false;
    } catch (const std::length_error&) {
        free();
        return false;
    }
    (void)zero; // vector storage is always zeroed
    return true;
}

void ByteBuffer::attach(std::string_view text) {
    free();
    bytes_.assign(text.begin(), text.end());
    // The terminator counts in the length: "abc" gives 4 bytes, and containsNul() is then true.
    bytes_.push_back(0);
}

bool ByteBuffer::containsNul() const {
    return std::find(bytes_.begin(), bytes_.end(), 0) != bytes_.end();
}

uint8_t* HeapBuffer::alloc(size_t n) {
    block_.reset();
    if (n == 0) return nullptr;
    block_.reset(new (std::nothrow) uint8_t[n]);
    return block_.get();
}

void ObjectArray::clear() {
    std::vector<RefCounted*> items;
    // The items leave the array before any is released, so a destructor that comes back to this
    // array finds it already empty.
    items.swap(items_);
    count_ = 0;
    for (RefCounted* o : items)
        RefCounted::release(o);
}

bool ObjectArray::allocate(int32_t n) {
    clear();
    if (n <= 0) return true;
    try {
        items_.assign(static_cast<size_t>(n), nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ObjectArray::releaseStorage() {
    std::vector<RefCounted*>().swap(items_);
    count_ = 0;
}

void ObjectArray::setCount(int32_t n) {
    // Moves only the count, never the places: with 4 places, 9 becomes 4 and -3 becomes 0.
    count_ = std::clamp(n, 0, capacity());
}

RefCounted* ObjectArray::get(int32_t i) const {
    if (i < 0 || i >= capacity()) return nullptr;
    return items_[static_cast<size_t>(i)];
}

void ObjectArray::set(int32_t i, RefCounted* adopt) {
    if (i < 0 || i >= capacity()) {
        // The reference is consumed even when the index is bad, so the caller must not release it
        // again.
        RefCounted::release(adopt);
        return;
    }
    RefCounted* old = std::exchange(items_[static_cast<size_t>(i)], adopt);
    RefCounted::release(old);
}

void ObjectArray::push(RefCounted* adopt) {
    // Writes at place count, not at the end of the storage: after allocate(4) the first push fills
    // place 0 and nothing grows.
    if (count_ >= capacity()) items_.push_back(nullptr);
    items_[static_cast<size_t>(count_++)] = adopt;
}

RefPtr<RefCounted> ObjectArray::take(int32_t i) {
    if (i < 0 || i >= capacity()) return {};
    // The count stays as it was, so a place below it may now read as null.
    return RefPtr<RefCounted>(std::exchange(items_[static_cast<size_t>(i)], nullptr));
}

void StringArray::resize(int32_t n) {
    items_.clear();
    if (n > 0) items_.resize(static_cast<size_t>(n));
}

void StringArray::set(int32_t i, std::optional<std::string> text) {
    if (i < 0 || i >= count()) return;
    items_[static_cast<size_t>(i)] = std::move(text);
}

const std::string* StringArray::get(int32_t i) const {
    if (i < 0 || i >= count()) return nullptr;
    const auto& item = items_[static_cast<size_t>(i)];
    return item ? &*item : nullptr;
}

void PointerArray::resize(int32_t n) {
    items_.clear();
    if (n > 0) items_.resize(static_cast<size_t>(n), nullptr);
}

void PointerArray::set(int32_t i, void* p) {
    if (i < 0 || i >= count()) return;
    items_[static_cast<size_t>(i)] = p;
}

void* PointerArray::get(int32_t i) const {
    if (i < 0 || i >= count()) return nullptr;
    return items_[static_cast<size_t>(i)];
}

void TokenArray::split(const std::optional<std::string>& text) {
    if (text) split(std::string_view(*text));
}

void TokenArray::split(std::string_view text) {
    tokens_ = tokenize(text, kTokenDelimiters);
}

const std::string* TokenArray::token(int32_t i) const {
    if (i < 0 || i >= count()) return nullptr;
    return &tokens_[static_cast<size_t>(i)];
}
