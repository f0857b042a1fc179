/*
 * Tests a 32-bit time stamp, calendar arithmetic on SystemTime and RFC 822 date strings. The stamp
 * counts seconds from 1995 with 31 days for every month, so it keeps order and round-trips but is
 * no measure of elapsed time. Minutes and days are added and subtracted on the calendar instead.
 * The date strings depend on the clock and on the process's time zone, so those tests set both and
 * put the zone back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "TestSupport.h"
#include "foundation/PackedTime.h"

namespace {
// Sets only the date and time fields. Tests that care about the weekday or milliseconds assign
// them afterwards.
SystemTime at(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0,
              uint16_t s = 0) {
    SystemTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}

// Leaves out weekday and milliseconds, so comparing two of these strings ignores them.
std::string show(const SystemTime& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

// Sets the process's zone for the test's lifetime.
class ZoneTest : public ::testing::Test {
  protected:
    // The C library picks up a changed TZ reliably only after tzset, so the two calls belong
    // together.
    void setZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
    }
    // Empty means that TZ was not set at all, in which case it is removed again instead of being
    // set to some text.
    std::optional<std::string> old_;
};
} // namespace

TEST(PackedTime, KnownStamps) {
    EXPECT_EQ(timeToStamp(at(1995, 1, 1)), 0u);
    // Five years of 372 days plus five months of 31 give 2015 days, or 174096000 seconds. 12:30:15
    // adds 45015, which makes 174141015.
    EXPECT_EQ(timeToStamp(at(2000, 6, 1, 12, 30, 15)), 174141015u);
    SystemTime t = at(1, 1, 1);
    t.dayOfWeek = 5;
    t.milliseconds = 321;
    stampToTime(t, 174141015u);
    EXPECT_EQ(show(t), "2000-06-01 12:30:15");
    EXPECT_EQ(t.dayOfWeek, 5); // untouched
    EXPECT_EQ(t.milliseconds, 321);
    EXPECT_EQ(timeToStamp(at(1995, 2, 1)) - timeToStamp(at(1995, 1, 31, 23, 59, 59)), 1u);
    // April also takes up 31 days in the stamp, so the unused 31st adds 86400 to the one second
    // that really passes. January, with its 31 days, shows no such gap above.
    EXPECT_EQ(timeToStamp(at(1995, 5, 1)) - timeToStamp(at(1995, 4, 30, 23, 59, 59)), 86401u);
}

TEST(PackedTime, RoundTripsAcrossMonthEndsLeapYearsAndLimits) {
    const SystemTime cases[] = {
        at(1995, 1, 1),
        at(1995, 12, 31, 23, 59, 59),
        at(1996, 2, 29, 12),
        at(2000, 2, 28, 23, 59, 59),
        at(2000, 3, 1),
        at(2024, 2, 29, 6, 7, 8),
        at(2100, 2, 28),
        at(2100, 2, 29),
        at(2026, 4, 30, 23, 59, 59),
        at(2026, 5, 1),
        at(2128, 1, 1),
        at(2128, 8, 18, 6, 28, 15),
    };
    for (const SystemTime& c : cases) {
        SystemTime back;
        stampToTime(back, timeToStamp(c));
        EXPECT_EQ(show(back), show(c));
    }
    // The last second of the format, and order kept over month ends.
    SystemTime last;
    stampToTime(last, 0xFFFFFFFFu);
    // 0xFFFFFFFF seconds are 49710 days and 06:28:15. Taking off 133 years of 372 days leaves 234,
    // which is seven months of 31 and 17 days, hence 18 August 2128.
    EXPECT_EQ(show(last), "2128-08-18 06:28:15");
    EXPECT_EQ(timeToStamp(last), 0xFFFFFFFFu);
    EXPECT_EQ(timeToStamp(at(2128, 8, 18, 6, 28, 16)), 0u); // one second later wraps
    EXPECT_LT(timeToStamp(at(2026, 2, 28, 23, 59, 59)), timeToStamp(at(2026, 3, 1)));
    EXPECT_LT(timeToStamp(at(2127, 12, 31, 23, 59, 59)), timeToStamp(at(2128, 1, 1)));
}

TEST(PackedTime, CompareTime) {
    // The result is 1 when the first time is equal or later and 0 when it is earlier. It is not a
    // three-way compare.
    EXPECT_EQ(compareTime(at(2000, 1, 1), at(2000, 1, 1)), 1);
    EXPECT_EQ(compareTime(at(2000, 1, 2), at(2000, 1, 1)), 1);
    EXPECT_EQ(compareTime(at(1999, 12, 31), at(2000, 1, 1)), 0);
    SystemTime a = at(2000, 1, 1), b = a;
    b.milliseconds = 1;
    // Milliseconds take part, although the stamp drops them.
    EXPECT_EQ(compareTime(a, b), 0);
}

TEST(PackedTime, AddMinutes) {
    struct Case {
        SystemTime from;
        uint32_t minutes;
        std::string to;
    };
    // The rows cross a leap day, a year end and a plain February. 2100 is taken as a leap year, so
    // 28 February is followed by the 29th. The 366 days from 31 January 2026 go one past the same
    // date in 2027.
    const Case cases[] = {
        {at(2000, 2, 28, 23, 30), 60, "2000-02-29 00:30:00"},
        {at(1999, 12, 31, 23, 59), 1, "2000-01-01 00:00:00"},
        {at(2100, 2, 28), 1440, "2100-02-29 00:00:00"},
        {at(2001, 2, 28, 12), 1440, "2001-03-01 12:00:00"},
        {at(2026, 1, 31), 60 * 24 * 366, "2027-02-01 00:00:00"},
        {at(2026, 5, 5, 10, 10), 0, "2026-05-05 10:10:00"},
    };
    for (const Case& c : cases) {
        SystemTime t = c.from;
        addMinutes(t, c.minutes);
        EXPECT_EQ(show(t), c.to) << show(c.from) << " + " << c.minutes;
    }
}

TEST(PackedTime, SubtractDays) {
    struct Case {
        SystemTime from;
        uint32_t days;
        std::string to;
    };
    // The year 2000 has 366 days, so going back 366 from 1 January 2001 stops on its first day,
    // and 367 reaches the year before. The time of day is kept.
    const Case cases[] = {
        {at(2000, 1, 5, 8, 9, 10), 5, "1999-12-31 08:09:10"},
        {at(2000, 1, 5), 4, "2000-01-01 00:00:00"},
        {at(2000, 3, 1), 1, "2000-02-29 00:00:00"},
        {at(2001, 3, 1), 1, "2001-02-28 00:00:00"},
        {at(2001, 1, 1), 366, "2000-01-01 00:00:00"},
        {at(2001, 1, 1), 367, "1999-12-31 00:00:00"},
        {at(2001, 6, 15), 0, "2001-06-15 00:00:00"},
    };
    for (const Case& c : cases) {
        SystemTime t = c.from;
        subtractDays(t, c.days);
        EXPECT_EQ(show(t), c.to) << show(c.from) << " - " << c.days;
    }
}

TEST(PackedTime, Rfc822Offsets) {
    SystemTime t = at(2026, 12, 18, 9, 5, 7);
    t.dayOfWeek = 5;
    // The offset argument is in minutes and positive to the west, the opposite of the printed
    // sign: -60 gives +0100 and 300 gives -0500.
    EXPECT_EQ(formatRfc822Date(t, -60), "Fri, 18 Dec 2026 09:05:07 +0100");
    EXPECT_EQ(formatRfc822Date(t, 300), "Fri, 18 Dec 2026 09:05:07 -0500");
    EXPECT_EQ(formatRfc822Date(t, 0), "Fri, 18 Dec 2026 09:05:07 +0000");
    EXPECT_EQ(formatRfc822Date(t, -330), "Fri, 18 Dec 2026 09:05:07 +0530");
}

TEST_F(ZoneTest, Rfc822DateOfTheClockInTheLocalZone) {
    kernel::ManualClock clock(2026, 1, 15, 12, 0, 0);
    kernel::ScopedClock use(clock);
    // TZ strings also count westward, so CET-1 is one hour ahead of UTC. Noon UTC becomes 13:00 in
    // January and 14:00 in July, when summer time adds an hour.
    setZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rfc822Date(), "Thu, 15 Jan 2026 13:00:00 +0100");
    clock.set(2026, 7, 15, 12, 0, 0);
    EXPECT_EQ(rfc822Date(), "Wed, 15 Jul 2026 14:00:00 +0200");
    // Names no summer zone, so July keeps -0500.
    setZone("EST5");
    EXPECT_EQ(rfc822Date(), "Wed, 15 Jul 2026 07:00:00 -0500");
    setZone("UTC0");
    EXPECT_EQ(rfc822Date(), "Wed, 15 Jul 2026 12:00:00 +0000");
}

// Python's email.utils must read every date we write as the same instant.
TEST_F(ZoneTest, Rfc822DatesParseInPythonToTheSameInstant) {
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                           "IST-5:30", "NPT-5:45"};
    // Unix seconds, among them the first second of 1995, 29 February 2000 and the last second of
    // 2025, so that zone offsets push dates over day and year ends.
    const int64_t instants[] = {788918400, 951782400, 1767225599, 1782345678, 4102444800};
    // Reads lines of date and expected seconds split by a bar, and prints ok or the mismatch for
    // each.
    std::string script = "import email.utils,sys\n"
                         "for line in sys.stdin:\n"
                         "    d, e = line.rstrip('\\n').split('|')\n"
                         "    got = int(email.utils.parsedate_to_datetime(d).timestamp())\n"
                         "    print('ok' if got == int(e) else 'bad %s %s %s' % (d, e, got))\n";
    std::string input;
    for (const char* z : zones) {
        setZone(z);
        for (int64_t s : instants) {
            kernel::ManualClock clock(1970, 1, 1);
            clock.advance(0);
            kernel::ScopedClock use(clock);
            time_t secs = static_cast<time_t>(s);
            // The manual clock takes separate UTC fields, so the seconds are broken down first.
            // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
            std::tm u{};
            ::gmtime_r(&secs, &u);
            clock.set(static_cast<uint16_t>(u.tm_year + 1900), static_cast<uint16_t>(u.tm_mon + 1),
                      static_cast<uint16_t>(u.tm_mday), static_cast<uint16_t>(u.tm_hour),
                      static_cast<uint16_t>(u.tm_min), static_cast<uint16_t>(u.tm_sec));
            std::string d = rfc822Date();
            EXPECT_LE(d.size(), 47u);
            input += d + "|" + std::to_string(s) + "\n";
        }
    }
    std::string dir = "/tmp/quillon-rfc822-" + std::to_string(::getpid());
    std::string scriptPath = dir + ".py", inputPath = dir + ".txt";
    FILE* f = std::fopen(scriptPath.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    f = std::fopen(inputPath.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    int status = 0;
    std::string out = runCommand("/usr/bin/python3 " + scriptPath + " < " + inputPath, &status);
    std::remove(scriptPath.c_str());
    std::remove(inputPath.c_str());
    EXPECT_EQ(status, 0);
    std::string expected;
    // One line per pair of zone and instant, 25 in all, so a script that stops early fails as
    // well.
    for (size_t i = 0; i < std::size(zones) * std::size(instants); ++i)
        expected += "ok\n";
    EXPECT_EQ(out, expected) << input;
}
