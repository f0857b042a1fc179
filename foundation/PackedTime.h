// Points in time as the mail store keeps them: PackedTime counts seconds since
// 1995-01-01 00:00:00 local time in a calendar of twelve 31-day months, modulo 2^32
// (years 1995 to 2128). Also the calendar steps of schedules and expiry, and the
// RFC 822 date of mail headers. Nothing here fails; out-of-range fields wrap.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/Clock.h"

using SystemTime = kernel::SystemTime;

using PackedTime = uint32_t;

inline constexpr uint32_t kPackedDaySeconds = 86400;
inline constexpr uint32_t kPackedYearDays = 372;
inline constexpr uint32_t kPackedYearSeconds = kPackedYearDays * kPackedDaySeconds;
inline constexpr uint16_t kPackedBaseYear = 1995;

PackedTime timeToStamp(const SystemTime& t);
// Fills year, month, day, hour, minute and second; day of week and milliseconds stay.
void stampToTime(SystemTime& t, PackedTime stamp);
// 1 when a is at or after b (milliseconds included), else 0.
int32_t compareTime(const SystemTime& a, const SystemTime& b);
// Days in the month; February has 29 in every year divisible by 4.
uint32_t monthLength(uint32_t year, uint32_t month);
void addMinutes(SystemTime& t, uint32_t minutes);
// Moves the date back; the time of day stays.
void subtractDays(SystemTime& t, uint32_t days);

// "Sun, 1 Jan 1995 00:00:00 +0000" for the time and bias (minutes, UTC minus local).
std::string formatRfc822Date(const SystemTime& t, int32_t biasMinutes);
// The clock's current date and time in the local zone with its offset, at most 47
// characters.
std::string rfc822Date();
