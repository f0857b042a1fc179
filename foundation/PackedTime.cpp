/*
 * Converts between calendar fields and packed stamps, steps dates by minutes or days, and writes
 * mail dates. Stamps use months of 31 days, whereas addMinutes and subtractDays use real month
 * lengths from monthLength. The difference of two stamps is therefore not always elapsed time: 28
 * February and 1 March lie four stamp days apart.
 */
#include "foundation/PackedTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr size_t kRfc822Max = 47;
// Moves the year-and-month sum of the stamp formula to 1995-01-01 without subtracting.
constexpr uint32_t kStampBias = 5014144;
} // namespace

PackedTime timeToStamp(const SystemTime& t) {
    uint32_t v = (uint32_t{t.year} * 12u + t.month) * 31u + t.day;
    // Unsigned wraparound does the rebasing. For 1995-01-01 00:00 the day sum is 742172, which
    // makes 1068727680 minutes; the bias lifts that to 2^30, and times 60 it is a multiple of
    // 2^32, so the stamp is 0.
    v = (v * 24u + t.hour) * 60u + t.minute + kStampBias;
    return v * 60u + t.second;
}

void stampToTime(SystemTime& t, PackedTime s) {
    uint32_t inDay = s % kPackedDaySeconds;
    t.second = static_cast<uint16_t>(inDay % 60);
    t.minute = static_cast<uint16_t>((inDay / 60) % 60);
    t.hour = static_cast<uint16_t>(inDay / 3600);
    // d counts days from 0 within the 372-day year, so d = 31 gives day 1 of month 2.
    uint32_t d = (s / kPackedDaySeconds) % kPackedYearDays;
    t.day = static_cast<uint16_t>(d % 31 + 1);
    t.month = static_cast<uint16_t>(d / 31 + 1);
    t.year = static_cast<uint16_t>(s / kPackedYearSeconds + kPackedBaseYear);
}

int32_t compareTime(const SystemTime& a, const SystemTime& b) {
    const uint16_t fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.milliseconds};
    const uint16_t fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.milliseconds};
    // Fields run from year down to milliseconds, so the first difference decides; equal times fall
    // through to 1.
    for (size_t i = 0; i < 7; ++i)
        if (fa[i] != fb[i]) return fa[i] > fb[i] ? 1 : 0;
    return 1;
}

uint32_t monthLength(uint32_t year, uint32_t month) {
    if (month < 1 || month > 12) return 31;
    if (month == 2 && year % 4 == 0) return 29;
    return kMonthDays[month - 1];
}

void addMinutes(SystemTime& t, uint32_t n) {
    // The sum is 64 bits wide so that a large n cannot overflow. 31 January 23:50 plus 20 minutes
    // gives minute 10, hour 0 and day 32, which the loop turns into 1 February.
    uint64_t m = uint64_t{t.minute} + n;
    t.minute = static_cast<uint16_t>(m % 60);
    uint64_t h = m / 60 + t.hour;
    t.hour = static_cast<uint16_t>(h % 24);
    uint64_t days = h / 24;
    if (days == 0) return;
    uint64_t d = t.day + days;
    while (d > monthLength(t.year, t.month)) {
        d -= monthLength(t.year, t.month);
        if (t.month >= 12) {
            t.month = 1;
            ++t.year;
        } else {
            ++t.month;
        }
    }
    t.day = static_cast<uint16_t>(d);
}

void subtractDays(SystemTime& t, uint32_t n) {
    while (n > 0) {
        // k becomes the day of the year. 5 January less 10 days uses up 5, lands on 31 December of
        // the year before, and the next round takes off the other 5 to reach 26 December.
        uint32_t k = t.day;
        for (uint32_t m = 1; m < t.month && m <= 12; ++m)
            k += monthLength(t.year, m);
        if (n >= k) {
            n -= k;
            --t.year;
            t.month = 12;
            t.day = 31;
            continue;
        }
        k -= n;
        uint32_t month = 1;
        while (month < 12 && k > monthLength(t.year, month))
            k -= monthLength(t.year, month++);
        t.month = static_cast<uint16_t>(month);
        t.day = static_cast<uint16_t>(k);
        return;
    }
}

std::string formatRfc822Date(const SystemTime& t, int32_t bias) {
    uint32_t mag = static_cast<uint32_t>(std::abs(bias));
    // Hours and minutes are placed side by side as decimal digits: a bias of -330 gives 30 + 500 =
    // 530, printed as +0530.
    uint32_t offset = mag % 60 + (mag / 60) * 100;
    char sign = bias <= 0 ? '+' : '-';
    char buf[kRfc822Max + 1];
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%04u",
                  kDayNames[t.dayOfWeek % 7], t.day, kMonthNames[(t.month + 11) % 12], t.year,
                  t.hour, t.minute, t.second, sign, offset % 10000);
    return buf;
}

std::string rfc822Date() {
    time_t now = static_cast<time_t>(kernel::epochSeconds());
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // tm_gmtoff is local minus UTC in seconds; the bias runs the other way.
    int32_t bias = static_cast<int32_t>(-tm.tm_gmtoff / 60);
    return formatRfc822Date(kernel::fromTm(tm, 0), bias);
}
