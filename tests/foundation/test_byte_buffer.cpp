/*
 * Checks ownership and boundary behaviour of the buffer, array and list classes. Object lifetimes
 * are watched through a counted type whose live total rises in its constructor and falls in its
 * destructor, so a lost release leaves the total too high. The tests that use this total set it to
 * 0 first, since they share it. The others compare counts, contents and null results, including
 * those for empty containers, indexes out of range and sizes that cannot be met.
 */
#include <gtest/gtest.h>

#include "foundation/ByteBuffer.h"

namespace {
// Counts how many objects live, to see releases and deletions.
struct Tracked : RefCounted {
    static inline int alive = 0;
    Tracked() { ++alive; }
    ~Tracked() override { --alive; }
};
} // namespace

TEST(ByteBuffer, AllocAttachDetach) {
    ByteBuffer b;
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    ASSERT_TRUE(b.alloc(4));
    EXPECT_EQ(b.length(), 4u);
    // Nothing has been written since alloc, so this relies on alloc itself leaving a zero byte in
    // the new block.
    EXPECT_TRUE(b.containsNul());
    b.attach("ab");
    EXPECT_EQ(b.length(), 3u); // the terminator counts
    EXPECT_EQ(b.data()[2], 0);
    std::vector<uint8_t> taken = b.detach();
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(b.length(), 0u);
    b.assign({1, 2, 3});
    EXPECT_FALSE(b.containsNul());
    EXPECT_FALSE(b.alloc(SIZE_MAX)); // longer than a buffer can be: empty, not a crash
    EXPECT_EQ(b.length(), 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // More than memory holds (a sanitizer's operator new reports this and ends
    // the process, whatever allocator_may_return_null says, instead of throwing).
    ASSERT_TRUE(b.alloc(4));
    EXPECT_FALSE(b.alloc(SIZE_MAX / 2));
    // The 4 bytes held before the failed request are gone too; a failure does not keep the old
    // contents.
    EXPECT_EQ(b.length(), 0u);
#endif
}

TEST(ByteBuffer, CountedReleaseFreesIt) {
    auto* b = new ByteBuffer;
    b->alloc(16);
    EXPECT_EQ(b->release(), 0); // deleted; ASan would report a leak otherwise
}

TEST(ObjectArray, ClearReleasesCountedElements) {
    Tracked::alive = 0;
    {
        ObjectArray a;
        ASSERT_TRUE(a.allocate(3));
        EXPECT_EQ(a.capacity(), 3);
        EXPECT_EQ(a.count(), 0);
        auto* shared = new Tracked;
        shared->addRef(); // someone else holds it too
        a.set(0, shared);
        a.set(2, new Tracked);
        // Slot 1 was never set, so clear also has to cope with a null element within the count.
        a.setCount(3);
        EXPECT_EQ(Tracked::alive, 2);
        // Gives back one reference per element: the shared object goes from 2 to 1 and stays, the
        // one in slot 2 goes from 1 to 0 and is deleted.
        a.clear();
        EXPECT_EQ(Tracked::alive, 1); // the shared one lives on
        EXPECT_EQ(a.count(), 0);
        EXPECT_EQ(a.capacity(), 0);
        shared->release();
        EXPECT_EQ(Tracked::alive, 0);
    }
}

TEST(ObjectArray, ReleaseStorageLeavesHandedOverElements) {
    Tracked::alive = 0;
    ObjectArray a;
    a.push(new Tracked);
    a.push(new Tracked);
    EXPECT_EQ(a.count(), 2);
    std::vector<RefPtr<RefCounted>> owner;
    // The RefPtr takes over the array's reference without adding one. From here the array must
    // forget its elements through releaseStorage; clear would release them a second time.
    owner.push_back(RefPtr<RefCounted>(a.get(0)));
    owner.push_back(RefPtr<RefCounted>(a.get(1)));
    a.releaseStorage();
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_EQ(a.count(), 0);
    owner.clear();
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(ObjectArray, TakeAndOutOfRange) {
    Tracked::alive = 0;
    ObjectArray a;
    a.push(new Tracked);
    EXPECT_EQ(a.get(-1), nullptr);
    EXPECT_EQ(a.get(5), nullptr);
    a.set(7, new Tracked); // out of range: the adopted reference is given back
    EXPECT_EQ(Tracked::alive, 1);
    // The reference moves out and the slot becomes null, so the clear below has nothing to release
    // for it.
    RefPtr<RefCounted> t = a.take(0);
    EXPECT_EQ(a.get(0), nullptr);
    a.clear();
    EXPECT_EQ(Tracked::alive, 1);
    t.reset();
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(Arrays, StringPointerAndTokenArrays) {
    StringArray s;
    s.resize(2);
    EXPECT_EQ(s.get(0), nullptr);
    s.set(1, "host");
    s.set(2, "ignored");
    s.set(-1, "ignored");
    ASSERT_NE(s.get(1), nullptr);
    EXPECT_EQ(*s.get(1), "host");
    EXPECT_EQ(s.get(2), nullptr);
    EXPECT_EQ(s.count(), 2);
    s.resize(0);
    EXPECT_EQ(s.count(), 0);

    int x = 1;
    PointerArray p;
    p.resize(1);
    p.set(0, &x);
    p.set(1, &x);
    EXPECT_EQ(p.get(0), &x);
    EXPECT_EQ(p.get(1), nullptr);

    TokenArray t;
    // The outer blanks and the line end do not reach the tokens, and the empty piece between the
    // two commas is not counted, which leaves "a" and "b".
    t.split(std::string("  a,,b  \r\n"));
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(*t.token(0), "a");
    EXPECT_EQ(*t.token(1), "b");
    EXPECT_EQ(t.token(2), nullptr);
    t.split(std::optional<std::string>());
    EXPECT_EQ(t.count(), 2); // no text changes nothing
    t.clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.token(0), nullptr);
}

TEST(PtrList, OwnsItemsAndHandsThemOut) {
    PtrList<std::string> list;
    EXPECT_EQ(list.popFront(), nullptr);
    list.pushBack(std::make_unique<std::string>("b"));
    list.pushFront(std::make_unique<std::string>("a"));
    list.pushBack(std::make_unique<std::string>("c"));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(*list.front(), "a");
    EXPECT_EQ(*list.back(), "c");
    EXPECT_EQ(*list.popFront(), "a");
    EXPECT_EQ(*list.popBack(), "c");
    EXPECT_EQ(list.count(), 1);
    list.clear();
    EXPECT_TRUE(list.empty());
}

TEST(HeapBuffer, AllocAndFree) {
    HeapBuffer h;
    EXPECT_EQ(h.alloc(0), nullptr);
    uint8_t* p = h.alloc(32);
    ASSERT_NE(p, nullptr);
    p[31] = 1;
    EXPECT_EQ(h.data(), p);
    h.free();
    EXPECT_EQ(h.data(), nullptr);
}
