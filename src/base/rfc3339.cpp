/*
 * Converts between RFC 3339 text and a Timestamp, which holds Unix seconds in UTC, nanoseconds and
 * the zone offset in minutes. Parsing subtracts the offset from the written clock time, and
 * formatting adds it back, so the two must keep the same sign. Calendar work is left to
 * std::chrono, and the parser checks the ranges before it builds a date.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

#include <chrono>

#include "base/quote.h"

namespace qv {

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1 to 12, as it indexes the table; the parser checks it first.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Reads s as an unsigned decimal of only digits within [lo, hi].
bool parseUint(std::string_view s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Callers pass at most four digits, so v cannot overflow.
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

std::int64_t daysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}
      .time_since_epoch()
      .count();
}

}  // namespace

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero. For -1 / 86400 it gives 0 with remainder -1, and the step
  // below corrects that to -1. b must not be 0.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {} as RFC 3339: invalid format", Quote(s))); };
  // With 19 characters present, the fixed positions read below exist.
  if (s.size() < std::string_view("2006-01-02T15:04:05").size()) return bad();
  int y, mo, d, h, mi, sec;
  // The order matters: y and mo are set before daysIn uses them, and || stops at the first
  // failure. A 29 February in 2023 fails here, as does a second of 60.
  if (!parseUint(s.substr(0, 4), 0, 9999, y) || !parseUint(s.substr(5, 2), 1, 12, mo) ||
      !parseUint(s.substr(8, 2), 1, daysIn(mo, y), d) || !parseUint(s.substr(11, 2), 0, 23, h) ||
      !parseUint(s.substr(14, 2), 0, 59, mi) || !parseUint(s.substr(17, 2), 0, 59, sec)) {
    return bad();
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  s.remove_prefix(19);

  Timestamp t;
  t.nanos = 0;
  // A dot without a digit after it is left in s and then fails the zone check.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int digits = 0;
    int nanos = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (s[n] - '0');
        ++digits;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    t.nanos = nanos;
    s.remove_prefix(n);
  }

  int offset = 0;
  if (!(s.size() == 1 && s[0] == 'Z')) {
    int oh, om;
    if (s.size() != 6 || !parseUint(s.substr(1, 2), 0, 23, oh) ||
        !parseUint(s.substr(4, 2), 0, 59, om) || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
      return bad();
    }
    offset = oh * 60 + om;
    if (s[0] == '-') offset = -offset;
  }
  t.offsetMinutes = offset;
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  t.unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec -
           static_cast<std::int64_t>(offset) * 60;
  return t;
}

Result<std::string> FormatRFC3339(const Timestamp& t) {
  std::int64_t local = t.unix + static_cast<std::int64_t>(t.offsetMinutes) * 60;
  // Rounding down keeps secs within 0 to 86399 before 1970 too: local -1 is day -1 and second
  // 86399, which is 23:59:59 on 31 December 1969.
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int32_t>(days)}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  std::string out = fmt::format(
      "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros, and trailing ones are then cut: 50000000 becomes
    // ".05".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetMinutes == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that / and % give positive parts: -90 is written as -01:30.
    int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

}  // namespace qv
