#include <ctime>
#include <gtest/gtest.h>

#include "platform/kernel/Clock.h"
#include "platform/kernel/Thread.h"

namespace {

TEST(KernelClock, SystemClockByDefault) {
    EXPECT_NE(dynamic_cast<kernel::SystemClock*>(&kernel::clock()), nullptr);
    int64_t before = static_cast<int64_t>(::time(nullptr));
    int64_t now = kernel::epochSeconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);

    time_t t = ::time(nullptr);
    tm local{};
    ::localtime_r(&t, &local);
    kernel::SystemTime s = kernel::localTime();
    EXPECT_EQ(s.year, local.tm_year + 1900);
    EXPECT_EQ(s.month, local.tm_mon + 1);
    EXPECT_LT(s.milliseconds, 1000);
    EXPECT_LE(s.dayOfWeek, 6);
}

TEST(KernelClock, TickCountFollowsTheMonotonicClock) {
    uint32_t a = kernel::tickCount();
    kernel::sleepMs(20);
    uint32_t b = kernel::tickCount();
    EXPECT_GE(b - a, 20u);
    EXPECT_LT(b - a, 2000u);
}

TEST(KernelClock, ManualClockAdvancesAllThreeTogether) {
    kernel::ManualClock fake(2026, 12, 31, 23, 59, 59, 990);
    fake.setTickCount(0xFFFFFFF0u);
    kernel::ScopedClock use(fake);
    EXPECT_EQ(&kernel::clock(), &fake);

    kernel::SystemTime s = kernel::localTime();
    EXPECT_EQ(s.year, 2026);
    EXPECT_EQ(s.month, 12);
    EXPECT_EQ(s.day, 31);
    EXPECT_EQ(s.dayOfWeek, 4); // a Thursday
    EXPECT_EQ(s.hour, 23);
    EXPECT_EQ(s.milliseconds, 990);
    int64_t e = kernel::epochSeconds();

    fake.advance(20);
    s = kernel::localTime();
    EXPECT_EQ(s.year, 2027);
    EXPECT_EQ(s.month, 1);
    EXPECT_EQ(s.day, 1);
    EXPECT_EQ(s.dayOfWeek, 5);
    EXPECT_EQ(s.hour, 0);
    EXPECT_EQ(s.second, 0);
    EXPECT_EQ(s.milliseconds, 10);
    EXPECT_EQ(kernel::epochSeconds(), e + 1);
    EXPECT_EQ(kernel::tickCount(), 0x00000004u); // wraps like the 32-bit tick count
}

TEST(KernelClock, ScopedClockRestoresThePreviousClock) {
    kernel::Clock* before = &kernel::clock();
    {
        kernel::ManualClock a(2000, 2, 29);
        kernel::ScopedClock useA(a);
        {
            kernel::ManualClock b(2001, 3, 1);
            kernel::ScopedClock useB(b);
            EXPECT_EQ(kernel::localTime().year, 2001);
        }
        EXPECT_EQ(kernel::localTime().year, 2000);
        EXPECT_EQ(kernel::localTime().day, 29);
    }
    EXPECT_EQ(&kernel::clock(), before);
}

} // namespace
