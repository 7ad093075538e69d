/*
 * Appends data to files named from Path, a period stamp and, after size rotation, a generation
 * number, and keeps a symlink at Path pointing to the current one. Open checks the options,
 * creates the directory and opens the first file. Write then checks time and size before it
 * accepts data, moving on through openPeriod or openGeneration and removing old files with
 * cleanUp. Data may wait in a buffer, which is flushed before a file is left or closed. The
 * methods take no lock, so calls on one object must be serialized by the caller.
 */
#include "service/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dms::logger {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr int64_t kDefaultMaxAgeMinutes = 7 * 24 * 60;

// Rounds down where C++ division rounds toward zero: floorDiv(-1, 60) is -1, not 0. Local times
// before the epoch thus still fall into the right period.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string sysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// A rotated file of ours: <base>.<12 digits> or <base>.<12 digits>.<generation>.
struct Rotated {
  std::string name;
  std::string stamp;
  int64_t generation = 0;
};

// The 13 is the dot plus twelve digits. Only digits are checked, not whether they form a real
// time, and `out` is left untouched on false.
bool parseRotated(const std::string& base, const std::string& name, Rotated* out) {
  if (name.size() < base.size() + 13 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') {
    return false;
  }
  std::string_view rest = std::string_view(name).substr(base.size() + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, 12))) return false;
  int64_t gen = 0;
  if (rest.size() > 12) {
    // At most 18 generation digits are accepted, so stoll below cannot overflow.
    if (rest[12] != '.' || !digits(rest.substr(13)) || rest.size() > 13 + 18) return false;
    gen = std::stoll(std::string(rest.substr(13)));
  }
  *out = Rotated{name, std::string(rest.substr(0, 12)), gen};
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Clock) opts_.Clock = [] { return SysClock::now(); };
  max_age_minutes_ = opts_.MaxAge;
  // With neither limit set, files are kept for 10080 minutes.
  if (opts_.MaxAge <= 0 && opts_.RotationCount == 0) max_age_minutes_ = kDefaultMaxAgeMinutes;
}

RotatingFile::~RotatingFile() {
  Flush();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotateOptions opts) {
  using R = Result<std::unique_ptr<RotatingFile>>;
  if (opts.MaxAge > 0 && opts.RotationCount > 0) {
    return R(errors::New("options MaxAge and RotationCount cannot be both set"));
  }
  if (opts.Path.empty()) return R(errors::New("log file path is empty"));
  fs::path dir = fs::path(opts.Path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return R(errors::New("create " + dir.string() + ": " + ec.message()));
  }
  // `opts` is moved from here on; read f->opts_ instead.
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(opts)));
  if (Error err = f->openPeriod(f->opts_.Clock())) return R(err);
  return R(std::move(f));
}

// Example with daily periods (86400 s) and an offset of 3600: t = 100000 gives local 103600, cut
// to 86400, so the period starts at 82800, which is local midnight.
Error RotatingFile::openPeriod(SysClock::time_point now) {
  const int64_t len = opts_.RotationTime > 0 ? opts_.RotationTime * 60 : 60;
  const time_t t = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  struct tm lt {};
  localtime_r(&t, &lt);
  // Periods are aligned on the local wall clock, so shift by the zone offset before cutting.
  const int64_t local = static_cast<int64_t>(t) + lt.tm_gmtoff;
  const time_t start = static_cast<time_t>(floorDiv(local, len) * len - lt.tm_gmtoff);
  struct tm st {};
  localtime_r(&start, &st);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &st);
  stamp_ = buf;
  period_start_ = SysClock::from_time_t(start);
  period_end_ = period_start_ + std::chrono::seconds(len);
  generation_ = 0;
  Error err = openGeneration();
  if (!err) cleanUp(now);
  return err;
}

// Takes the first generation from generation_ upward that is not full. With a limit of 100, files
// of 120 and 50 bytes lead to the second, with size_ starting at 50. On failure fd_ stays -1,
// which makes the next Write try again.
Error RotatingFile::openGeneration() {
  Flush();  // what was accepted belongs to the file being left
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  current_.clear();
  for (;;) {
    std::string name = opts_.Path + "." + stamp_;
    if (generation_ > 0) name += "." + std::to_string(generation_);
    struct stat sb {};
    // A full file left by an earlier run of the same period is skipped, not appended to.
    if (opts_.RotationSize > 0 && ::stat(name.c_str(), &sb) == 0 && sb.st_size >= opts_.RotationSize) {
      ++generation_;
      continue;
    }
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errors::New(sysError("open", name, errno));
    if (::fstat(fd, &sb) != 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return errors::New(sysError("stat", name, e));
    }
    fd_ = fd;
    size_ = sb.st_size;
    current_ = name;
    updateLink();
    return nullptr;
  }
}

// Best effort: a failure here leaves logging unaffected. The target is a bare file name, so the
// link resolves within its own directory.
void RotatingFile::updateLink() {
  const std::string target = fs::path(current_).filename().string();
  struct stat sb {};
  if (::lstat(opts_.Path.c_str(), &sb) == 0) {
    // Never replace a real file or directory that happens to carry the link's name.
    if (!S_ISLNK(sb.st_mode)) return;
    char cur[4096];
    ssize_t n = ::readlink(opts_.Path.c_str(), cur, sizeof cur);
    // readlink adds no terminating zero, so the length must come from n.
    if (n >= 0 && std::string_view(cur, static_cast<size_t>(n)) == target) return;
  }
  // Made beside the link and renamed over it, so readers never see the link missing.
  const std::string tmp = opts_.Path + ".link-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), opts_.Path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Applies the age limit if there is one, otherwise the count. Names are collected before anything
// is removed, so the directory does not change under the iterator.
void RotatingFile::cleanUp(SysClock::time_point now) {
  fs::path path(opts_.Path);
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which cannot be iterated.
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();
  const std::string current = fs::path(current_).filename().string();

  std::vector<Rotated> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Rotated r;
    std::string name = it->path().filename().string();
    if (name == current || !parseRotated(base, name, &r)) continue;
    files.push_back(std::move(r));
  }

  auto remove = [&](const std::string& name) { ::unlink((dir / name).c_str()); };
  if (max_age_minutes_ > 0) {
    const auto cutoff = now - std::chrono::minutes(max_age_minutes_);
    for (const auto& f : files) {
      struct stat sb {};
      if (::lstat((dir / f.name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      auto mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
          std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
      if (mtime < cutoff) remove(f.name);
    }
    return;
  }
  // By count: newest first by period, then generation; the current file takes one of the places.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    // Stamps all have twelve digits, so string order is time order.
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.generation > b.generation;
  });
  // RotationCount is not zero here, since the constructor would have set an age limit. A count of
  // 3 keeps two older files.
  const size_t keep = static_cast<size_t>(opts_.RotationCount - 1);
  for (size_t i = keep; i < files.size(); ++i) remove(files[i].name);
}

void RotatingFile::Write(std::string_view data) { Write(data, opts_.Clock()); }

void RotatingFile::Write(std::string_view data, SysClock::time_point now) {
  // A clock set back before the period's start also switches files.
  if (fd_ < 0 || now >= period_end_ || now < period_start_) {
    // If no file can be opened, this data is dropped.
    if (openPeriod(now)) return;
  } else if (opts_.RotationSize > 0 && size_ >= opts_.RotationSize) {
    // Size is tested before writing, so data is not split between files and one may pass the
    // limit: at 90 of 100 bytes, 30 more still go in, and the next call rotates.
    ++generation_;
    if (openGeneration()) return;
    cleanUp(now);
  }
  if (opts_.BufferSize == 0) {
    size_ += writeAll(data);
    return;
  }
  buf_.append(data);
  // Buffered bytes count at once, so rotation does not lag behind the buffer.
  size_ += static_cast<int64_t>(data.size());
  if (buf_.size() >= opts_.BufferSize) Flush();
}

void RotatingFile::Flush() {
  if (buf_.empty()) return;
  if (fd_ >= 0) writeAll(buf_);
  // Cleared even if the write failed, so the buffer cannot grow without end.
  buf_.clear();
}

// Loops because write may take only part of the data. Errors other than an interrupt end it, and
// the result counts what was written.
int64_t RotatingFile::writeAll(std::string_view data) {
  int64_t written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return written;
}

}  // namespace dms::logger
