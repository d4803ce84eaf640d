#include "transfer/completion.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "model/download.hpp"
#include "platform/desktop.hpp"
#include "transfer/host.hpp"
#include "transfer/naming.hpp"

namespace quenvar {

namespace {

namespace fs = std::filesystem;

constexpr int kRenameAttempts = 8;
constexpr auto kRenamePause = std::chrono::milliseconds(400);
// Large enough that the digest, not the read calls, sets the pace.
constexpr size_t kReadBuffer = size_t(1) << 20;

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// Renames with retries: another program (a virus scanner, an indexer) may hold the file for a
// moment after it was closed. No pause follows the last attempt.
Error moveIntoPlace(const std::string& from, const std::string& to) {
  std::error_code ec;
  for (int attempt = 1;; ++attempt) {
    fs::rename(fsPath(from), fsPath(to), ec);
    if (!ec) return Error();
    if (attempt == kRenameAttempts) break;
    std::this_thread::sleep_for(kRenamePause);
  }
  return Error::failure("rename " + from + " " + to + ": " + ec.message());
}

const EVP_MD* digestForHexLength(size_t n) {
  switch (n) {
    case 32:
      return EVP_md5();
    case 40:
      return EVP_sha1();
    case 64:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

// The digits of a checksum text: trimmed, lower case, without a "label:" before them.
std::string checksumDigits(std::string_view checksum) {
  std::string_view digits = trimSpace(checksum);
  if (size_t colon = digits.find(':'); colon != std::string_view::npos) {
    digits = trimSpace(digits.substr(colon + 1));
  }
  return toLowerASCII(digits);
}

// The lower-case hexadecimal digest of the whole file, read through a fixed buffer.
Error digestFile(const std::string& path, const EVP_MD* md, std::string& hex) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openStream(path, "rb", 0), &std::fclose);
  if (!f) return Error::failure("open " + path + ": " + errnoText(errno));
  // Reads go straight into our buffer; stdio's own buffer would only add a copy.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return Error::failure("digest: cannot start");
  }
  std::vector<unsigned char> buf(kReadBuffer);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return Error::failure("digest: cannot update");
    }
    if (n < buf.size()) {
      if (std::ferror(f.get())) return Error::failure("read " + path + ": " + errnoText(errno));
      break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    return Error::failure("digest: cannot finish");
  }
  static constexpr char digits[] = "0123456789abcdef";
  hex.clear();
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 0xf]);
  }
  return Error();
}

// A strict reader of the fixed-layout HTTP date forms. curl_getdate is not used: it also takes
// dates without a time, numeric zones and other layouts.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view t) {
    if (!s_.starts_with(t)) return false;
    s_.remove_prefix(t.size());
    return true;
  }

  // Index of the first name of `names` that the text continues with.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Exactly `count` decimal digits.
  bool digits(int count, int& out) {
    if (s_.size() < static_cast<size_t>(count)) return false;
    out = 0;
    for (int i = 0; i < count; ++i) {
      char c = s_[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<size_t>(count));
    return true;
  }

  bool timeOfDay(int& h, int& m, int& s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }

  bool atEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readIMFFixdate(std::string_view text, DateParts& p) {
  DateReader r(text);
  int weekday = 0;
  return r.name(kDayNames, weekday) && r.literal(", ") && r.digits(2, p.day) && r.literal(" ") &&
         r.name(kMonthNames, p.month) && r.literal(" ") && r.digits(4, p.year) && r.literal(" ") &&
         r.timeOfDay(p.hour, p.minute, p.second) && r.literal(" GMT") && r.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the century comes from fullYearOf.
bool readRFC850(std::string_view text, DateParts& p) {
  DateReader r(text);
  int weekday = 0;
  return r.name(kLongDayNames, weekday) && r.literal(", ") && r.digits(2, p.day) &&
         r.literal("-") && r.name(kMonthNames, p.month) && r.literal("-") && r.digits(2, p.year) &&
         r.literal(" ") && r.timeOfDay(p.hour, p.minute, p.second) && r.literal(" GMT") &&
         r.atEnd();
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a blank and one digit.
bool readAsctime(std::string_view text, DateParts& p) {
  DateReader r(text);
  int weekday = 0;
  if (!r.name(kDayNames, weekday) || !r.literal(" ") || !r.name(kMonthNames, p.month) ||
      !r.literal(" ")) {
    return false;
  }
  bool day = r.literal(" ") ? r.digits(1, p.day) : r.digits(2, p.day);
  return day && r.literal(" ") && r.timeOfDay(p.hour, p.minute, p.second) && r.literal(" ") &&
         r.digits(4, p.year) && r.atEnd();
}

// A two-digit year more than 50 years ahead of now belongs to the century before.
int fullYearOf(int twoDigits) {
  using namespace std::chrono;
  int now = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
  int year = now - now % 100 + twoDigits;
  if (year > now + 50) year -= 100;
  if (year <= now - 50) year += 100;
  return year;
}

std::optional<int64_t> toUnix(const DateParts& p) {
  using namespace std::chrono;
  // The month index is 0-based; the second may be a leap second.
  year_month_day date{year(p.year), month(static_cast<unsigned>(p.month + 1)),
                      day(static_cast<unsigned>(p.day))};
  if (!date.ok() || p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  int64_t dayCount = sys_days(date).time_since_epoch().count();
  return dayCount * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

// Leaves a file that failed its check where removal and restart look for the entry's
// unfinished data: its part name, which a stream renamed to MP4 has changed since it was
// written. Something already there stays, and so does the file then.
void keepAtPartName(const Download& d, const std::string& partPath) {
  std::string expected;
  {
    std::lock_guard lock(d.mu);
    expected = d.partPath();
  }
  if (expected == partPath || pathTaken(expected)) return;
  std::error_code ec;
  fs::rename(partPath, expected, ec);
}

}  // namespace

std::optional<int64_t> parseHTTPDate(const std::string& text) {
  if (DateParts p; readIMFFixdate(text, p)) return toUnix(p);
  if (DateParts p; readRFC850(text, p)) {
    p.year = fullYearOf(p.year);
    return toUnix(p);
  }
  if (DateParts p; readAsctime(text, p)) return toUnix(p);
  return std::nullopt;
}

bool checksumValid(std::string_view checksum) {
  const std::string digits = checksumDigits(checksum);
  return digestForHexLength(digits.size()) &&
         digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Error verifyChecksum(const std::string& path, const std::string& checksum) {
  const std::string want = checksumDigits(checksum);
  // Only the length chooses the algorithm; a label before the colon is not read.
  const EVP_MD* md = digestForHexLength(want.size());
  if (!md) return Error();
  std::string got;
  if (Error err = digestFile(path, md, got)) return err;
  if (got != want) return Error::fatal("checksum mismatch: expected " + want + ", got " + got);
  return Error();
}

Error finish(TransferHost& host, Download& d, const std::string& partPath) {
  std::string dir, name, lastMod, checksum;
  {
    std::lock_guard lock(d.mu);
    dir = d.Dir;
    name = d.FileName;
    lastMod = d.LastMod;
    checksum = d.Checksum;
  }
  // Verified under the part name, so that a wrong file never sits under the final one.
  if (!checksum.empty()) {
    if (Error err = verifyChecksum(partPath, checksum)) {
      keepAtPartName(d, partPath);
      return err;
    }
  }
  // uniqueName takes the engine lock, so d's lock must not be held here.
  if (pathTaken(joinPath(dir, name))) name = host.uniqueName(dir, name, &d);
  const std::string target = joinPath(dir, name);
  if (Error err = moveIntoPlace(partPath, target)) return err;

  std::error_code ec;
  const auto size = fs::file_size(fsPath(target), ec);
  {
    std::lock_guard lock(d.mu);
    d.FileName = name;
    d.Segments.clear();
    d.Completed = unixNow();
    if (!ec) d.Size = static_cast<int64_t>(size);
  }
  // Failing to stamp the time is harmless: the file keeps the time it was written.
  if (auto when = parseHTTPDate(lastMod)) setFileTimes(target, *when);
  return checksum.empty() ? Error() : verifyChecksum(target, checksum);
}

}  // namespace quenvar
