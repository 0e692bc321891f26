#include "snapshot/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "snapshot/snapshot.h"

namespace hopgate::snapshot {
namespace {

constexpr char kMagic[8] = {'H', 'G', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordHead = 8;  // body length, CRC
// A record body larger than this is damage, not a change (a record lists at most what the
// reloader's delta lists).
constexpr uint32_t kMaxBody = 1u << 30;
// After a failed background rewrite, the next one waits this long (a full disk fails them all).
constexpr auto kRetryAfter = std::chrono::seconds(30);

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// CRC-32C (Castagnoli).
uint32_t Crc32c(std::string_view b) {
  uint32_t c = ~0u;
  for (unsigned char x : b) c = kCrcTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return ~c;
}

template <class T>
void PutRaw(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void PutBytes(std::string& out, std::string_view s) {
  PutRaw(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads raw values off a byte view; any read past the end sets `bad`.
struct Reader {
  std::string_view in;
  bool bad = false;
  template <class T>
  T Raw() {
    T v{};
    if (in.size() < sizeof v) {
      bad = true;
      in = {};
      return v;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string_view Bytes() {
    const auto n = Raw<uint32_t>();
    if (bad || in.size() < n) {
      bad = true;
      in = {};
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

std::string Header(int64_t version, int64_t stamp) {
  std::string h(kMagic, sizeof kMagic);
  PutRaw(h, version);
  PutRaw(h, stamp);
  PutRaw(h, Crc32c(h));
  PutRaw(h, uint32_t{0});
  return h;
}

std::string EncodeRecord(int64_t from, const rmap::Map& m, const std::vector<std::string>& codes) {
  std::string body;
  PutRaw(body, from);
  PutRaw(body, m.Version);
  PutRaw(body, m.LogStamp);
  PutRaw(body, static_cast<uint32_t>(codes.size()));
  for (const std::string& code : codes) {
    const std::optional<rmap::Entry> e = m.Find(code);
    PutRaw(body, static_cast<uint8_t>(e ? 1 : 0));
    PutBytes(body, code);
    if (!e) continue;
    PutBytes(body, e->Target);
    PutBytes(body, e->Fallback);
    PutBytes(body, e->Tracking);
    PutRaw(body, static_cast<uint8_t>(e->ExpiresAt ? 1 : 0));
    if (e->ExpiresAt) {
      PutRaw(body, e->ExpiresAt->Unix());
      PutRaw(body, e->ExpiresAt->Nanos());
      PutRaw(body, static_cast<uint8_t>(e->ExpiresAt->zone()));
      PutRaw(body, e->ExpiresAt->zone() == base::Instant::Zone::kFixed ? e->ExpiresAt->Offset() : int32_t{0});
    }
  }
  std::string rec;
  rec.reserve(kRecordHead + body.size());
  PutRaw(rec, static_cast<uint32_t>(body.size()));
  PutRaw(rec, Crc32c(body));
  rec += body;
  return rec;
}

struct RecordView {
  int64_t from = 0, to = 0, stamp = 0;
  std::string_view whole;  // length and CRC included
  std::string_view items;  // count and items
};

struct Parsed {
  bool header_ok = false;
  int64_t base_version = 0, base_stamp = 0;
  std::vector<RecordView> records;
  size_t good_end = 0;  // bytes up to the end of the last good record (0 without a good header)
};

Parsed Parse(std::string_view data) {
  Parsed p;
  if (data.size() < kHeaderSize || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return p;
  Reader h{data.substr(sizeof kMagic, 16)};
  p.base_version = h.Raw<int64_t>();
  p.base_stamp = h.Raw<int64_t>();
  uint32_t crc;
  std::memcpy(&crc, data.data() + 24, sizeof crc);
  if (crc != Crc32c(data.substr(0, 24))) return p;
  p.header_ok = true;
  size_t at = kHeaderSize;
  p.good_end = at;
  for (;;) {
    if (data.size() - at < kRecordHead) break;
    uint32_t len, sum;
    std::memcpy(&len, data.data() + at, 4);
    std::memcpy(&sum, data.data() + at + 4, 4);
    if (len > kMaxBody || data.size() - at - kRecordHead < len) break;  // torn
    const std::string_view body = data.substr(at + kRecordHead, len);
    if (Crc32c(body) != sum) break;
    Reader r{body};
    RecordView v;
    v.from = r.Raw<int64_t>();
    v.to = r.Raw<int64_t>();
    v.stamp = r.Raw<int64_t>();
    if (r.bad || v.to <= v.from) break;
    v.items = r.in;
    v.whole = data.substr(at, kRecordHead + len);
    p.records.push_back(v);
    at += kRecordHead + len;
    p.good_end = at;
  }
  return p;
}

// Applies one record's items to m. False when they do not parse (m may be half changed then;
// the caller stops replaying).
bool Apply(rmap::Map& m, std::string_view items) {
  Reader r{items};
  const auto n = r.Raw<uint32_t>();
  for (uint32_t i = 0; i < n && !r.bad; ++i) {
    const auto kind = r.Raw<uint8_t>();
    const std::string_view code = r.Bytes();
    if (kind == 0) {
      m.Erase(code);
      continue;
    }
    rmap::Entry e;
    e.Target = r.Bytes();
    e.Fallback = r.Bytes();
    e.Tracking = r.Bytes();
    if (r.Raw<uint8_t>() != 0) {
      const auto sec = r.Raw<int64_t>();
      const auto nanos = r.Raw<int32_t>();
      const auto zone = r.Raw<uint8_t>();
      const auto offset = r.Raw<int32_t>();
      if (nanos < 0 || nanos > 999999999 || zone > 2) return false;
      e.ExpiresAt = base::Instant::FromUnix(sec, nanos, static_cast<base::Instant::Zone>(zone), offset);
    }
    if (r.bad) return false;
    m.Put(code, e);
  }
  return !r.bad;
}

// Journal restarts go through temporary files of the snapshot's form, so that the start-up's
// removal of stale temporary files takes those of a writer that died too.
constexpr base::TempName kTemp{".map-", ".tmp"};

// The whole file at path; nullopt when it cannot be read (missing included).
std::optional<std::string> ReadFile(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path, {.max_size = SIZE_MAX, .regular_only = true});
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Past this many journal bytes the snapshot is rewritten: half its size, so that rewrites cost
// at most two bytes of snapshot per byte of journal, and a restart replays at most half a map.
uint64_t BoundFor(const std::string& snapshot_path, uint64_t min_bound) {
  struct stat st;
  const uint64_t size = stat(snapshot_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::max(min_bound, size / 2);
}

base::Error FileError(const std::string& what, const std::string& path) {
  return base::ErrnoError(errno, what + " " + path);
}

}  // namespace

std::string JournalPath(const std::string& snapshot_path) { return snapshot_path + ".journal"; }

base::Result<Restored> Restore(const std::string& path) {
  HG_ASSIGN_OR_RETURN(rmap::Map m, Load(path));
  Restored out;
  const std::optional<std::string> data = ReadFile(JournalPath(path));
  Parsed p = data ? Parse(*data) : Parsed{};
  if (p.header_ok && p.base_version == m.Version) m.LogStamp = p.base_stamp;
  std::stable_sort(p.records.begin(), p.records.end(),
                   [](const RecordView& a, const RecordView& b) { return a.to < b.to; });
  try {
    for (const RecordView& r : p.records) {
      if (r.to <= m.Version) continue;
      if (r.from > m.Version) break;  // a gap: what follows cannot be applied
      if (!Apply(m, r.items)) break;
      m.Version = r.to;
      m.LogStamp = r.stamp;
      m.MakeTable();
      ++out.replayed;
    }
  } catch (const std::exception&) {
    // An entry that does not fit the map (out of memory): serve what was replayed so far.
  }
  m.Finish();
  out.map = std::move(m);
  return out;
}

Keeper::Keeper(std::string path, std::shared_ptr<const rmap::Map> held, logging::Logger& log, uint64_t min_bound)
    : path_(std::move(path)), journal_path_(JournalPath(path_)), log_(log), min_bound_(min_bound) {
  latest_ = std::move(held);
  bound_ = BoundFor(path_, min_bound_);
  // Continue the journal that Restore read, cut after its last good record; start one when
  // there is none that reads (Restore then replayed nothing, so the held map is the snapshot's).
  const std::optional<std::string> data = ReadFile(journal_path_);
  const Parsed p = data ? Parse(*data) : Parsed{};
  if (p.header_ok) {
    base::UniqueFd fd(open(journal_path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.Valid() && ftruncate(fd.Get(), static_cast<off_t>(p.good_end)) == 0 &&
        lseek(fd.Get(), static_cast<off_t>(p.good_end), SEEK_SET) >= 0) {
      fd_ = std::move(fd);
      bytes_ = p.good_end;
      records_ = p.records.size();
    }
  }
  if (!fd_.Valid() && latest_) (void)restartJournal(*latest_);
  writer_ = std::thread([this] { background(); });
}

Keeper::~Keeper() { Close(); }

uint64_t Keeper::JournalBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

base::Result<void> Keeper::restartJournal(const rmap::Map& written) {
  std::lock_guard lock(mu_);
  // Records appended while the snapshot was being written are newer than it: they move over.
  std::string next = Header(written.Version, written.LogStamp);
  uint64_t kept = 0;
  if (const std::optional<std::string> data = ReadFile(journal_path_)) {
    for (const RecordView& r : Parse(*data).records) {
      if (r.to <= written.Version) continue;
      next += r.whole;
      ++kept;
    }
  }
  fd_.Reset();
  HG_RETURN_IF_ERROR(base::ReplaceFile(journal_path_, kTemp, /*make_dir=*/false,
                                       [&](int fd, const std::string& name) -> base::Result<void> {
                                         if (int err = base::WriteAll(fd, next); err != 0) {
                                           return base::unexpected(base::ErrnoError(err, "write " + name));
                                         }
                                         return {};
                                       }));
  base::UniqueFd fd(open(journal_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.Valid()) return base::unexpected(FileError("open", journal_path_));
  fd_ = std::move(fd);
  bytes_ = next.size();
  records_ = kept;
  bound_ = BoundFor(path_, min_bound_);
  return {};
}

base::Result<void> Keeper::writeFull(const std::shared_ptr<const rmap::Map>& m) {
  std::lock_guard lock(full_mu_);
  HG_RETURN_IF_ERROR(Write(path_, *m));
  return restartJournal(*m);
}

base::Result<void> Keeper::append(const std::string& record) {
  std::lock_guard lock(mu_);
  if (!fd_.Valid()) return base::unexpected(base::MakeError("journal " + journal_path_ + " is not open"));
  if (int err = base::WriteAll(fd_.Get(), record); err != 0) {
    fd_.Reset();  // a partial record may be there: the next change writes the snapshot instead
    return base::unexpected(base::ErrnoError(err, "write " + journal_path_));
  }
  bytes_ += record.size();
  ++records_;
  // The flush to disk goes to the background thread, which takes every record written meanwhile
  // in one fdatasync: a flush here took up to 150 ms on this project's disks (p99 49 ms), and the
  // next change's pass would wait for it.
  sync_wanted_ = true;
  if (bytes_ > bound_) rewrite_wanted_ = true;
  cv_.notify_all();
  return {};
}

void Keeper::syncJournal(std::unique_lock<std::mutex>& lock) {
  sync_wanted_ = false;
  if (!fd_.Valid()) return;
  // A duplicate, so that a journal restart meanwhile cannot close the descriptor under us.
  base::UniqueFd fd(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  lock.unlock();
  const bool ok = fd.Valid() && fdatasync(fd.Get()) == 0;
  const base::Error err = ok ? base::Error{} : FileError("sync", journal_path_);
  lock.lock();
  if (!ok) {
    log_.Warn("snapshot persist failed", {{"err", err}});
    fd_.Reset();  // what it holds may not be on disk: the next change writes the snapshot whole
  }
  cv_.notify_all();  // WaitIdle may be waiting for this flush alone
}

base::Result<void> Keeper::Record(std::shared_ptr<const rmap::Map> m, int64_t from, const rmap::Delta& delta) {
  bool journal_open;
  {
    std::unique_lock lock(mu_);
    // A full write in Record holds the chain of records: one appended now could follow a gap.
    cv_.wait(lock, [&] { return sync_writes_ == 0; });
    if (!latest_ || latest_->Version <= m->Version) latest_ = m;
    journal_open = fd_.Valid();
    if (delta.all || !journal_open) ++sync_writes_;
  }
  if (delta.all || !journal_open) {
    base::Result<void> r = writeFull(m);
    std::lock_guard lock(mu_);
    --sync_writes_;
    cv_.notify_all();
    return r;
  }
  std::string rec;
  try {
    rec = EncodeRecord(from, *m, delta.codes);
  } catch (const std::exception& e) {
    return base::unexpected(base::MakeError(base::Errc::kGeneric, std::string("journal: ") + e.what()));
  }
  return append(rec);
}

void Keeper::background() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point retry_at{};  // after a failed rewrite, the next one waits until then
  std::unique_lock lock(mu_);
  for (;;) {
    const auto work = [&] { return sync_wanted_ || closing_ || (rewrite_wanted_ && Clock::now() >= retry_at); };
    if (rewrite_wanted_ && Clock::now() < retry_at) {
      cv_.wait_until(lock, retry_at, work);
    } else {
      cv_.wait(lock, work);
    }
    if (sync_wanted_) syncJournal(lock);
    if (closing_) return;
    if (!rewrite_wanted_ || Clock::now() < retry_at) continue;
    std::shared_ptr<const rmap::Map> m = latest_;
    rewriting_ = true;
    lock.unlock();
    base::Result<void> r = writeFull(m);
    if (!r) log_.Warn("snapshot persist failed", {{"err", r.error()}});
    lock.lock();
    rewriting_ = false;
    if (r) {
      rewrite_wanted_ = bytes_ > bound_;
    } else {
      retry_at = Clock::now() + kRetryAfter;
    }
    cv_.notify_all();
  }
}

void Keeper::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closing_ || (!rewrite_wanted_ && !rewriting_ && !sync_wanted_); });
}

void Keeper::Close() {
  std::shared_ptr<const rmap::Map> last;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(mu_);
    if (records_ > 0 || !fd_.Valid()) last = latest_;
  }
  if (!last) return;
  if (base::Result<void> r = writeFull(last); !r) log_.Warn("snapshot persist failed", {{"err", r.error()}});
}

}  // namespace hopgate::snapshot
