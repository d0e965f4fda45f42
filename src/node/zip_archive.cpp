// Zip container reading after the format's application note: the end-of-central-directory record
// is searched for backwards from the end of the file, the zip64 end record is taken through its
// locator, and the directory is walked by its size.
#include "node/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qv::node {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralRecordSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kLongestComment = 0xFFFF;
// Large enough for the largest record (46 bytes and three fields of up to 65535 bytes).
constexpr std::size_t kDirectoryWindow = 256 * 1024;
constexpr std::uint16_t kHostUnix = 3;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Folds in the zip64 extended information field: each 64-bit value is there only when its field
// in the record is saturated, in the order uncompressed size, compressed size, header offset.
void apply_zip64_field(const unsigned char* extra, std::size_t size, ZipEntryRecord& record,
                       bool usize_saturated, bool csize_saturated, bool offset_saturated) {
  bool found = false;
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::uint16_t id = u16(extra + at);
    const std::size_t length = u16(extra + at + 2);
    const unsigned char* data = extra + at + 4;
    const std::size_t available = std::min(length, size - at - 4);
    at += 4 + length;
    if (id != 0x0001) continue;
    found = true;
    std::size_t used = 0;
    const auto take = [&](std::uint64_t& field) {
      if (used + 8 > available) return false;
      field = u64(data + used);
      used += 8;
      return true;
    };
    bool complete = true;
    if (usize_saturated) complete = take(record.uncompressed_size) && complete;
    if (csize_saturated) complete = take(record.compressed_size) && complete;
    if (offset_saturated) complete = take(record.local_header_offset) && complete;
    record.fields_complete = complete;
    break;
  }
  if (!found && (usize_saturated || csize_saturated || offset_saturated))
    record.fields_complete = false;
}

}  // namespace

bool ZipEntryRecord::is_unix_symlink() const {
  return made_by >> 8 == kHostUnix && (external_attributes >> 16 & S_IFMT) == S_IFLNK;
}

// The attributes are not asked: an entry named as a file is one, whatever folder bits its
// writer set.
bool ZipEntryRecord::is_folder() const {
  return name.empty() || name.back() == '/' || name.back() == '\\';
}

ZipArchive::ZipArchive(int fd, std::uint64_t file_size, std::uint64_t directory_offset,
                       std::uint64_t directory_end)
    : fd_(fd),
      file_size_(file_size),
      directory_offset_(directory_offset),
      directory_end_(directory_end) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      directory_offset_(other.directory_offset_),
      directory_end_(other.directory_end_) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    directory_offset_ = other.directory_offset_;
    directory_end_ = other.directory_end_;
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

bool ZipArchive::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<ZipArchive> ZipArchive::read(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ZipArchive archive(fd, static_cast<std::uint64_t>(info.st_size), 0, 0);
  const std::uint64_t size = archive.file_size_;
  if (size < kEndSize) return std::nullopt;

  // The end record sits in the last 22 bytes plus at most a whole comment.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kLongestComment));
  const std::uint64_t tail_start = size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  if (!archive.read_at(tail_start, tail.data(), tail.size())) return std::nullopt;
  std::optional<std::size_t> end_at;
  for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (u32(&tail[at]) == kEndSignature) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return std::nullopt;
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = tail_start + *end_at;
  std::uint64_t directory_size = u32(end + 12);
  std::uint64_t directory_offset = u32(end + 16);
  std::uint64_t directory_end = end_offset;
  std::uint64_t entry_count = u16(end + 10);
  bool count_has_16_bits = true;

  // A zip64 archive puts the real values in the zip64 end record, found through the locator
  // right before the end record.
  if (end_offset >= kZip64LocatorSize) {
    unsigned char locator[kZip64LocatorSize];
    unsigned char zip64_end[kZip64EndSize];
    if (archive.read_at(end_offset - kZip64LocatorSize, locator, sizeof locator) &&
        u32(locator) == kZip64LocatorSignature) {
      const std::uint64_t zip64_end_offset = u64(locator + 8);
      if (zip64_end_offset > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - zip64_end_offset < kZip64EndSize ||
          !archive.read_at(zip64_end_offset, zip64_end, sizeof zip64_end) ||
          u32(zip64_end) != kZip64EndSignature)
        return std::nullopt;
      entry_count = u64(zip64_end + 32);
      count_has_16_bits = false;
      directory_size = u64(zip64_end + 40);
      directory_offset = u64(zip64_end + 48);
      directory_end = zip64_end_offset;
    }
  }
  if (directory_offset > directory_end || directory_size > directory_end - directory_offset)
    return std::nullopt;
  archive.directory_offset_ = directory_offset;
  archive.directory_end_ = directory_offset + directory_size;

  // Every record must be readable whole before the extraction relies on any of them, and the
  // end record must count them all: a directory cut short would drop entries without a word.
  // Entries whose data overlap would let a small file inflate to a huge snapshot, one entry's
  // bytes read again and again; a sound zip never has them. Entries whose local header can't be
  // read are never read, so they take no part.
  bool broken = false;
  std::uint64_t walked = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (Records records(archive); const std::optional<ZipEntryRecord> record = records.next(broken);
       ++walked) {
    if (const std::optional<std::uint64_t> data = archive.data_offset(*record))
      spans.emplace_back(record->local_header_offset, *data + record->compressed_size);
  }
  if (broken) return std::nullopt;
  if (count_has_16_bits ? (walked & 0xFFFF) != entry_count : walked != entry_count)
    return std::nullopt;
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return std::nullopt;
  return archive;
}

ZipArchive::Records::Records(const ZipArchive& archive)
    : archive_(archive), position_(archive.directory_offset_) {}

bool ZipArchive::Records::load(std::uint64_t offset, std::size_t size) {
  if (offset >= window_start_ && offset - window_start_ + size <= window_.size()) return true;
  if (size > archive_.directory_end_ - offset) return false;
  const std::size_t length = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(size, kDirectoryWindow), archive_.directory_end_ - offset));
  window_.resize(length);
  window_start_ = offset;
  if (!archive_.read_at(offset, window_.data(), length)) {
    window_.clear();
    return false;
  }
  return true;
}

std::optional<ZipEntryRecord> ZipArchive::Records::next(bool& broken) {
  if (position_ >= archive_.directory_end_) return std::nullopt;
  if (!load(position_, kCentralRecordSize)) {
    broken = true;
    return std::nullopt;
  }
  const unsigned char* fixed = &window_[position_ - window_start_];
  if (u32(fixed) != kCentralRecordSignature) {
    broken = true;
    return std::nullopt;
  }
  const std::size_t name_size = u16(fixed + 28);
  const std::size_t extra_size = u16(fixed + 30);
  const std::size_t comment_size = u16(fixed + 32);
  const std::size_t record_size = kCentralRecordSize + name_size + extra_size + comment_size;
  if (!load(position_, record_size)) {
    broken = true;
    return std::nullopt;
  }
  const unsigned char* p = &window_[position_ - window_start_];
  ZipEntryRecord record;
  record.made_by = u16(p + 4);
  record.flags = u16(p + 8);
  record.method = u16(p + 10);
  record.crc32 = u32(p + 16);
  record.compressed_size = u32(p + 20);
  record.uncompressed_size = u32(p + 24);
  record.external_attributes = u32(p + 38);
  record.local_header_offset = u32(p + 42);
  const char* name = reinterpret_cast<const char*>(p + kCentralRecordSize);
  record.name.assign(name, strnlen(name, name_size));
  apply_zip64_field(p + kCentralRecordSize + name_size, extra_size, record,
                    record.uncompressed_size == 0xFFFFFFFF, record.compressed_size == 0xFFFFFFFF,
                    record.local_header_offset == 0xFFFFFFFF);
  position_ += record_size;
  return record;
}

std::optional<std::uint64_t> ZipArchive::data_offset(const ZipEntryRecord& record) const {
  if (!record.fields_complete || record.local_header_offset > file_size_ ||
      file_size_ - record.local_header_offset < kLocalHeaderSize)
    return std::nullopt;
  unsigned char header[kLocalHeaderSize];
  if (!read_at(record.local_header_offset, header, sizeof header) ||
      u32(header) != kLocalHeaderSignature)
    return std::nullopt;
  const std::uint64_t data =
      record.local_header_offset + kLocalHeaderSize + u16(header + 26) + u16(header + 28);
  if (data > file_size_ || record.compressed_size > file_size_ - data) return std::nullopt;
  return data;
}

}  // namespace qv::node
