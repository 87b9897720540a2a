/*
 * Parses time stamps from ISO-8601, RFC 822 and epoch-second text or JSON numbers into UTC
 * microsecond time points, and writes them back as ISO, RFC 822 or epoch text. parseTimestampText
 * trims the input and tries parseIso first. If that fails, text that starts with a letter or holds
 * a space goes to parseRfc822, and anything else is read as a decimal number. Every successful
 * read ends in makeTime or fromEpochSeconds, which apply the same 0001-9999 range. The writers
 * break a time point into a Civil record with civil() and print its fields, and no state is shared
 * between calls.
 */
#include "sdk/timestamp.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "sdk/errors.h"
#include "sdk/text.h"

namespace sdk {

namespace {

// Reads exactly `count` decimal digits at `pos` and advances past them; on failure (text too short
// or a non-digit) both `pos` and `out` stay untouched, and signs are not accepted.
bool readDigits(const std::string& s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Years outside 0001-9999 are no time stamp a service writes; keeping to them also keeps every
// conversion below far from overflow.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// Builds the UTC instant by subtracting the offset from the local reading: 03:04 at +02:00 (offset
// 120) becomes 01:04Z. year_month_day::ok() rejects days past the month's end such as 2023-02-29;
// a second of 60 passes and lands on the next minute's :00.
std::optional<TimePoint> makeTime(int y, int mo, int d, int h, int mi, int s, long micros,
                                  int offsetMinutes) {
  using namespace std::chrono;
  if (y < kFirstYear || y > kLastYear || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  if (offsetMinutes < -24 * 60 || offsetMinutes > 24 * 60) return std::nullopt;
  TimePoint t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
  return t - minutes(offsetMinutes);
}

std::optional<TimePoint> parseIso(const std::string& s) {
  std::size_t p = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  long micros = 0;
  // Basic form is chosen only when no '-' appears anywhere in the text; then no ':' is expected
  // between time fields either.
  bool basic = s.size() >= 8 && s.find('-') == std::string::npos;  // 20240102T030405Z
  if (!readDigits(s, p, 4, y)) return std::nullopt;
  if (!basic && (p >= s.size() || s[p++] != '-')) return std::nullopt;
  if (!readDigits(s, p, 2, mo)) return std::nullopt;
  if (!basic && (p >= s.size() || s[p++] != '-')) return std::nullopt;
  if (!readDigits(s, p, 2, d)) return std::nullopt;
  int offset = 0;
  // Text ending after the date is a date alone, read as midnight UTC.
  if (p < s.size()) {
    // Epoch text such as "1704164645" also reads as basic form and fails here on its ninth digit,
    // so parseTimestampText can fall back to a number.
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!readDigits(s, p, 2, h)) return std::nullopt;
    if (!basic && (p >= s.size() || s[p++] != ':')) return std::nullopt;
    if (!readDigits(s, p, 2, mi)) return std::nullopt;
    // Seconds are optional: extended form introduces them with ':', basic form with a further
    // digit.
    if (p < s.size() &&
        (s[p] == ':' || (basic && std::isdigit(static_cast<unsigned char>(s[p]))))) {
      if (s[p] == ':') ++p;
      if (!readDigits(s, p, 2, sec)) return std::nullopt;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        // Each digit weighs a tenth of the one before, in microseconds: ".5" gives 500000 and
        // ".1234567" gives 123456, since digits after scale reaches 0 add nothing.
        long scale = 100000;
        std::size_t start = p;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
          micros += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        // A '.' or ',' must be followed by at least one digit.
        if (p == start) return std::nullopt;
      }
    }
    // With no zone designator the time is taken as UTC.
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p++] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!readDigits(s, p, 2, oh)) return std::nullopt;
        // The colon is optional, and so are the minutes when the text ends there, so "+05",
        // "+0530" and "+05:30" all read.
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size() && !readDigits(s, p, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    // Anything left over, such as trailing letters, rejects the text.
    if (p != s.size()) return std::nullopt;
  }
  return makeTime(y, mo, d, h, mi, sec, micros, offset);
}

// Indexed by month - 1; parseRfc822 matches against these exactly, so "jan" fails.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by weekday::c_encoding(), which counts Sunday as 0.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// "Tue, 02 Jan 2024 03:04:05 GMT" (the weekday optional; GMT, UTC, Z or +hhmm).
std::optional<TimePoint> parseRfc822(const std::string& text) {
  std::string s = text;
  // Everything up to the first comma is taken as the weekday and dropped unchecked.
  if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
  char mon[4] = {0};
  char zone[8] = {0};
  int d, y, h, mi, sec;
  // Field widths keep every number within an int, whatever the text.
  int n = std::sscanf(s.c_str(), " %2d %3s %4d %2d:%2d:%2d %7s", &d, mon, &y, &h, &mi, &sec, zone);
  // The six date and time fields are required; a missing seventh (zone) counts as GMT.
  if (n < 6) return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::string(mon) == kMonths[i]) mo = i + 1;
  }
  if (mo == 0) return std::nullopt;
  int offset = 0;
  std::string z = n == 7 ? zone : "GMT";
  if (z[0] == '+' || z[0] == '-') {
    // "+hhmm": four digits, nothing else.
    std::size_t p = 1;
    int oh = 0, om = 0;
    // The size check rejects "+05" and "+05:30"; only the four-digit form reads here.
    if (z.size() != 5 || !readDigits(z, p, 2, oh) || !readDigits(z, p, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (z[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else if (z != "GMT" && z != "UTC" && z != "UT" && z != "Z") {
    return std::nullopt;
  }
  // Day and time ranges are left to makeTime, so "31 Feb" fails there.
  return makeTime(y, mo, d, h, mi, sec, 0, offset);
}

// Seconds since the epoch; nothing for a value that is not finite or lies outside the years
// 0001-9999.
std::optional<TimePoint> fromEpochSeconds(double seconds) {
  // The lower bound is inclusive and the upper exclusive, matching kFirstYear and kLastYear.
  constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double kEnd = 253402300800.0;    // 10000-01-01T00:00:00Z
  if (!std::isfinite(seconds) || seconds < kFirst || seconds >= kEnd) return std::nullopt;
  // Rounds to the nearest microsecond: 1.5 becomes 1500000 microseconds; negative values count
  // back before 1970.
  return TimePoint(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

std::string twoDigits(unsigned v) {
  char buf[3];
  // v % 100 keeps the output at two digits, which fits buf with its terminator.
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long micros;
  unsigned weekday;
};

// floor, not truncation, picks the day, so a time before the epoch still gets the right date and a
// non-negative time of day: one microsecond before 1970 gives 1969-12-31 23:59:59.999999.
Civil civil(TimePoint t) {
  using namespace std::chrono;
  sys_days days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss<microseconds> hms(t - days);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<long>(hms.subseconds().count()),
               weekday(days).c_encoding()};
}

// %04d pads the year to four digits, e.g. year 5 as "0005".
std::string isoSeconds(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

}  // namespace

std::optional<TimePoint> parseTimestampText(const std::string& raw) {
  // std::isspace also strips vertical tabs and form feeds, which text::trim does not.
  std::string s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  if (auto t = parseIso(s)) return t;
  // Text with a letter first or a space anywhere is only tried as RFC 822, never as a number.
  if (std::isalpha(static_cast<unsigned char>(s[0])) || s.find(' ') != std::string::npos) {
    return parseRfc822(s);
  }
  // Epoch seconds as text, as some services send in JSON bodies.
  double v = 0;
  // The whole text must be a number; from_chars takes a leading '-' but not '+'. An eight-digit
  // value that is a valid date, such as "20240102", was already read as that date by parseIso.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return fromEpochSeconds(v);
  return std::nullopt;
}

std::optional<TimePoint> parseTimestampValue(const Json& value) {
  // Booleans, null, arrays and objects give nothing.
  if (value.is_number()) return fromEpochSeconds(value.get<double>());
  if (value.is_string()) return parseTimestampText(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string formatIsoMillis(TimePoint t) {
  Civil c = civil(t);
  char buf[32];
  // Milliseconds are truncated: 123999 microseconds print as ".123Z".
  std::snprintf(buf, sizeof buf, ".%03ldZ", c.micros / 1000);
  return isoSeconds(c) + buf;
}

std::string normaliseTimestamp(const std::string& text) {
  if (text.empty()) return text;
  auto t = parseTimestampText(text);
  if (!t) throw Error("\"" + text + "\" is not a time stamp");
  return formatIsoMillis(*t);
}

std::string formatTimestamp(TimePoint t, const std::string& format) {
  // The format name is matched case-insensitively; any name other than the two below, "iso8601"
  // included, gives the ISO form.
  const std::string f = text::lower(format);
  Civil c = civil(t);
  if (f == "rfc822") {
    return std::string(kWeekdays[c.weekday]) + ", " + twoDigits(c.day) + " " +
           kMonths[c.month - 1] + " " + std::to_string(c.year) + " " + twoDigits(c.hour) + ":" +
           twoDigits(c.minute) + ":" + twoDigits(c.second) + " GMT";
  }
  if (f == "unixtimestamp") {
    // floor rounds toward the past, so half a second before the epoch prints "-1", not "0".
    return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  }
  if (c.micros == 0) return isoSeconds(c) + "Z";
  char buf[32];
  // Six digits keep every microsecond: 1500 microseconds print as ".001500Z".
  std::snprintf(buf, sizeof buf, ".%06ldZ", c.micros);
  return isoSeconds(c) + buf;
}

Json timestampForJson(TimePoint t, const std::string& format) {
  const std::string f = text::lower(format);
  if (f == "unixtimestamp") {
    // An integer JSON number, floored the same way as the epoch text.
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  }
  return formatTimestamp(t, f);
}

}  // namespace sdk
