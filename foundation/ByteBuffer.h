// Owned byte blocks and the small arrays and list the rest of the system shares,
// built on the standard containers. An allocation that fails leaves a buffer empty
// (length 0); an index out of range reads as nothing and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RefCounted.h"

// Counted owned bytes with a length. Used as a member or a local as well.
class ByteBuffer : public RefCounted {
  public:
    ByteBuffer() = default;
    void onFinalRelease() override { free(); }

    // Frees the old bytes, then holds n bytes (zeroed when asked). False, with
    // length 0, when n > 0 and the bytes could not be had.
    bool alloc(size_t n, bool zero = true);
    // Frees the old bytes and holds a copy of the text with its terminator.
    void attach(std::string_view text);
    // Takes the bytes over.
    void assign(std::vector<uint8_t> bytes) { bytes_ = std::move(bytes); }
    // Hands the bytes to the caller and forgets them.
    std::vector<uint8_t> detach() { return std::exchange(bytes_, {}); }
    void clear() { free(); }
    void free() { std::vector<uint8_t>().swap(bytes_); }
    // True when a zero byte lies within the bytes.
    bool containsNul() const;

    uint8_t* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
    const uint8_t* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint32_t length() const { return static_cast<uint32_t>(bytes_.size()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// One owned heap block of uninitialised bytes; never counted.
class HeapBuffer {
  public:
    virtual ~HeapBuffer() = default;
    // Frees, then allocates n bytes; null when n is 0 or the bytes could not be had.
    virtual uint8_t* alloc(size_t n);
    virtual void free() { block_.reset(); }
    virtual uint8_t* data() { return block_.get(); }

  private:
    std::unique_ptr<uint8_t[]> block_;
};

// An array of counted objects; each filled place holds one reference, which clear
// gives back (the object lives on while others hold it).
class ObjectArray {
  public:
    ObjectArray() = default;
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;
    virtual ~ObjectArray() { clear(); }

    // Releases every element and frees the places.
    virtual void clear();
    // Clears, then makes n empty places; count 0.
    virtual bool allocate(int32_t n);
    // Forgets every element without releasing it, for elements whose references
    // were handed to another owner.
    virtual void releaseStorage();

    int32_t count() const { return count_; }
    int32_t capacity() const { return static_cast<int32_t>(items_.size()); }
    // Counts the places filled by the user (at most the capacity).
    void setCount(int32_t n);
    RefCounted* get(int32_t i) const;
    template <class T> T* at(int32_t i) const { return dynamic_cast<T*>(get(i)); }
    // Stores an object whose reference the array adopts, releasing the old one.
    void set(int32_t i, RefCounted* adopt);
    // Appends an adopted reference at place count (growing the places) and counts it.
    void push(RefCounted* adopt);
    // Hands the element's reference to the caller; the place becomes empty.
    RefPtr<RefCounted> take(int32_t i);

  private:
    std::vector<RefCounted*> items_;
    int32_t count_ = 0;
};

// Counted owned texts, each one present or absent.
class StringArray {
  public:
    void clear() { items_.clear(); }
    // Clears, then n absent texts.
    void resize(int32_t n);
    void set(int32_t i, std::optional<std::string> text);
    // The text at i; null when absent or out of range.
    const std::string* get(int32_t i) const;
    void attach(std::vector<std::optional<std::string>> items) { items_ = std::move(items); }
    int32_t count() const { return static_cast<int32_t>(items_.size()); }
    const std::vector<std::optional<std::string>>& items() const { return items_; }

  private:
    std::vector<std::optional<std::string>> items_;
};

// Pointers owned elsewhere.
class PointerArray {
  public:
    void clear() { items_.clear(); }
    void resize(int32_t n);
    void set(int32_t i, void* p);
    void* get(int32_t i) const;
    int32_t count() const { return static_cast<int32_t>(items_.size()); }

  private:
    std::vector<void*> items_;
};

// A text cut into tokens at TAB, LF, VT, FF, CR, blank and comma.
class TokenArray {
  public:
    // Replaces the tokens by those of text; no text changes nothing.
    void split(const std::optional<std::string>& text);
    void split(std::string_view text);
    void split(const std::string& text) { split(std::string_view(text)); }
    void split(const char* text) {
        if (text) split(std::string_view(text));
    }
    // Token i; null when out of range.
    const std::string* token(int32_t i) const;
    void clear() { tokens_.clear(); }
    int32_t count() const { return static_cast<int32_t>(tokens_.size()); }

  private:
    std::vector<std::string> tokens_;
};

// A doubly linked list that owns its items; the user takes them off either end.
template <class T> class PtrList {
  public:
    void pushFront(std::unique_ptr<T> item) { items_.push_front(std::move(item)); }
    void pushBack(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
    // The item at the head or the tail, handed to the caller; null when empty.
    std::unique_ptr<T> popFront() { return pop(true); }
    std::unique_ptr<T> popBack() { return pop(false); }
    T* front() const { return items_.empty() ? nullptr : items_.front().get(); }
    T* back() const { return items_.empty() ? nullptr : items_.back().get(); }
    void clear() { items_.clear(); }
    int32_t count() const { return static_cast<int32_t>(items_.size()); }
    bool empty() const { return items_.empty(); }

  private:
    std::unique_ptr<T> pop(bool head) {
        if (items_.empty()) return nullptr;
        auto& end = head ? items_.front() : items_.back();
        std::unique_ptr<T> item = std::move(end);
        head ? items_.pop_front() : items_.pop_back();
        return item;
    }
    std::list<std::unique_ptr<T>> items_;
};
