// What a read of the favourites folder saw, kept as bytes between runs of the program, so that the
// first read of a new run need not read every favourite again.
#include <cstring>
#include <limits>

#include "core/common/text.h"
#include "tray/ie/favourites_internal.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {

namespace {

// The eight bytes every saved stamp starts with; stamp_from_bytes refuses any bytes that do not
// begin with them before it reads a single field.
constexpr char kMagic[8] = {'R', 'Q', 'F', 'S', 'T', 'A', 'M', 'P'};
// The format number is written right after the magic, and a stamp saved under any other number is
// refused whole, so a change to the record layout needs a new number here.
constexpr uint32_t kFormat = 1;

// Appends fields little-endian, lowest byte first. For example, u64(258) appends 02 01 00 00 00 00
// 00 00, a flag is one byte that is 0 or 1, and a text is its u64 length followed by its raw
// bytes.
class byte_writer {
public:
  explicit byte_writer(std::string& out) : out_(out) {}
  void u8(bool v) { out_.push_back(v ? '\1' : '\0'); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // A negative value travels as its two's-complement bit pattern and byte_reader::i64 casts it
  // back, so -1 is written as eight FF bytes and reads back as -1.
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void text(const std::string& s) {
    u64(s.size());
    out_.append(s);
  }

private:
  std::string& out_;
};

// Every read is checked against what is left: damaged bytes make the reader fail, never read past.
class byte_reader {
public:
  explicit byte_reader(const std::string& in) : in_(in) {}
  bool ok() const { return ok_; }
  size_t left() const { return in_.size() - at_; }
  // Any flag byte other than 0 or 1 marks the bytes as damaged, though the value still reads as
  // false.
  bool flag() {
    const uint64_t v = take(1);
    if (v > 1) ok_ = false;
    return v == 1;
  }
  uint64_t u64() { return take(8); }
  int64_t i64() { return static_cast<int64_t>(take(8)); }
  // The length is checked against what is left before anything is copied, so a damaged length such
  // as 2^63 fails without an allocation or a read past the end.
  std::string text() {
    const uint64_t n = u64();
    if (!ok_ || n > left()) {
      ok_ = false;
      return std::string();
    }
    std::string s = in_.substr(at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return s;
  }
  bool starts_with(const char* bytes, size_t n) {
    if (left() < n || std::memcmp(in_.data() + at_, bytes, n) != 0) return ok_ = false;
    at_ += n;
    return true;
  }

private:
  // Builds n bytes into a value lowest byte first, the inverse of byte_writer::u64. Once ok_ is
  // false, every later take returns 0 and does not move, so a caller can read a whole record and
  // check ok() once.
  uint64_t take(size_t n) {
    if (!ok_ || left() < n) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    at_ += n;
    return v;
  }
  const std::string& in_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The smallest record: its two texts empty, no key present.
constexpr size_t kMinRecordBytes = 8 + 8 * 6 + 1 + 8 + 8 + 2 + 8 * 2 + 8 * 2 + 2;

}  // namespace

// Writes the magic, the format, the key count, both folder paths and then each entry record, in
// the order stamp_from_bytes reads them. A stamp with no data, or one whose Links folder was left
// alone, gives false and an empty out.
bool stamp_to_bytes(const FolderStamp& stamp, std::string& out) {
  out.clear();
  if (!stamp.data || stamp.data->links_left_alone) return false;
  const FolderStamp::data_t& d = *stamp.data;
  byte_writer w(out);
  out.append(kMagic, sizeof kMagic);
  w.u64(kFormat);
  // The key count is saved because each record holds one hash per present key; with a different
  // count every later record would be misread.
  w.u64(detail::kKeyCount);
  w.text(Core_Common::wide_to_utf8(favourites_folder()));
  w.text(Core_Common::wide_to_utf8(links_folder()));
  w.u8(d.links_read);
  w.i64(d.read_started_ns);
  w.u64(d.entries.size());
  for (const auto& [rel, r] : d.entries) {
    w.text(rel);
    w.u64(r.entry.inode);
    w.u64(r.entry.size);
    w.i64(r.entry.mtime_ns);
    w.u64(r.entry.info_inode);
    w.u64(r.entry.info_size);
    w.i64(r.entry.info_mtime_ns);
    w.u8(r.entry.directory);
    w.text(r.entry.guid);
    w.u64(r.meta.present);
    // Only the hashes whose bit is set in present are written, so the reader has to take present
    // first and then read exactly those hashes.
    for (int k = 0; k < detail::kKeyCount; ++k)
      if (r.meta.has(k)) w.u64(r.meta.h[k]);  // the others are never looked at
    w.u8(r.meta.created_ok);
    w.u8(r.meta.modified_ok);
    w.u64(r.meta.created);
    w.u64(r.meta.modified);
    w.i64(r.times.created);
    w.i64(r.times.modified);
    w.u8(r.times.known);
    w.u8(r.from_file);
  }
  return true;
}

// stamp is replaced only after every byte has been read and checked; on any failure it keeps what
// it had before.
bool stamp_from_bytes(const std::string& bytes, FolderStamp& stamp) {
  byte_reader r(bytes);
  if (!r.starts_with(kMagic, sizeof kMagic) || r.u64() != kFormat || r.u64() != detail::kKeyCount) return false;
  // Taken in another folder, its paths say nothing about this one.
  if (r.text() != Core_Common::wide_to_utf8(favourites_folder()) || !r.ok()) return false;
  if (r.text() != Core_Common::wide_to_utf8(links_folder()) || !r.ok()) return false;
  auto d = std::make_shared<FolderStamp::data_t>();
  d->links_read = r.flag();
  d->read_started_ns = r.i64();
  const uint64_t count = r.u64();
  // Every record takes at least kMinRecordBytes, so a count above left()/kMinRecordBytes cannot be
  // true. This also bounds the reserve below when the count is damaged.
  if (!r.ok() || count > r.left() / kMinRecordBytes) return false;
  d->entries.reserve(static_cast<size_t>(count));
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    std::string rel = r.text();
    FolderStamp::data_t::record_t rec;
    rec.entry.inode = r.u64();
    rec.entry.size = r.u64();
    rec.entry.mtime_ns = r.i64();
    rec.entry.info_inode = r.u64();
    rec.entry.info_size = r.u64();
    rec.entry.info_mtime_ns = r.i64();
    rec.entry.directory = r.flag();
    rec.entry.guid = r.text();
    const uint64_t present = r.u64();
    // present has one bit per key, so with kKeyCount keys any bit at kKeyCount or above means the
    // bytes are damaged.
    if (present >= (1u << detail::kKeyCount)) return false;
    rec.meta.present = static_cast<uint16_t>(present);
    for (int k = 0; k < detail::kKeyCount; ++k)
      if (rec.meta.has(k)) rec.meta.h[k] = r.u64();
    rec.meta.created_ok = r.flag();
    rec.meta.modified_ok = r.flag();
    const uint64_t created = r.u64();
    const uint64_t modified = r.u64();
    rec.times.created = r.i64();
    rec.times.modified = r.i64();
    rec.times.known = r.flag();
    rec.from_file = r.flag();
    // The metadata times are held in 32 bits; a wider value cannot have come from stamp_to_bytes.
    if (created > kMax32 || modified > kMax32) return false;
    rec.meta.created = static_cast<uint32_t>(created);
    rec.meta.modified = static_cast<uint32_t>(modified);
    // A relative path that appears twice makes the whole stamp invalid, rather than letting one
    // record overwrite the other.
    if (!r.ok() || !d->entries.emplace(std::move(rel), std::move(rec)).second) return false;
  }
  // Bytes left over after the last record also count as damage.
  if (!r.ok() || r.left() != 0) return false;
  stamp.data = std::move(d);
  return true;
}

}  // namespace Tray_IE
