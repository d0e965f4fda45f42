// Snapshot extraction over the zip container reader and the entry reader: the central directory
// gives the entries in its order and what they are, each local header where an entry's data
// lies, and the entry reader the decompressed bytes, checked against the CRC-32 and the size.
#include "node/snapshot_extraction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "chain/json_writer.h"
#include "common/utf8.h"
#include "node/charset_decoding.h"
#include "node/zip_archive.h"
#include "node/zip_entry_reader.h"

namespace qv::node {
namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// An entry the extraction takes up: its name for the events and the file name it is written
// under (none: it is announced but not written).
struct TakenEntry {
  std::string name;
  std::optional<std::string> component;
};

// The entry as the extraction takes it up, or none for one it skips without a word: an encrypted
// entry, one of a method it doesn't read, a folder or a link. Both the size check and the
// extraction go through here, so they agree on what is written.
std::optional<TakenEntry> take_entry(const ZipEntryRecord& record) {
  if (record.encrypted() || !zip_method_supported(record.method)) return std::nullopt;
  if (record.is_folder() || record.is_unix_symlink()) return std::nullopt;
  // Names without the UTF-8 flag are code page 437, as the zip format defines; a flagged name
  // that is no UTF-8 is not valid text, so it is announced but never becomes a file.
  if (!record.name_is_utf8()) {
    if (std::optional<std::string> name = decode_charset(record.name, "ibm-437"))
      return TakenEntry{*name, flattened_entry_name(*name)};
  }
  if (!is_valid_utf8(record.name)) return TakenEntry{utf8_lossy(record.name), std::nullopt};
  return TakenEntry{record.name, flattened_entry_name(record.name)};
}

// What the central directory declares for the entries that will be written: their sum and the
// largest. An entry that turns out damaged later still counts, which only errs on the safe side.
struct DeclaredSizes {
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
};

DeclaredSizes declared_sizes(const ZipArchive& archive) {
  DeclaredSizes sizes;
  bool broken = false;
  ZipArchive::Records records = archive.records();
  while (const std::optional<ZipEntryRecord> record = records.next(broken)) {
    const std::optional<TakenEntry> taken = take_entry(*record);
    if (!taken || !taken->component) continue;
    sizes.total = saturating_add(sizes.total, record->uncompressed_size);
    sizes.largest = std::max(sizes.largest, record->uncompressed_size);
  }
  return sizes;
}

// The text of the first limit crossed, if any: one entry, all entries together, then the disk,
// which must take `disk_bytes` within `space`.
std::optional<std::string_view> crossed_limit(std::uint64_t entry_bytes, std::uint64_t total_bytes,
                                              std::uint64_t disk_bytes, std::uint64_t space,
                                              const ExtractionLimits& limits) {
  if (entry_bytes > limits.max_entry_bytes) return kEntryTooLarge;
  if (total_bytes > limits.max_total_bytes) return kSnapshotTooLarge;
  if (disk_bytes > space) return kNotEnoughDiskSpace;
  return std::nullopt;
}

// The files one extraction has written, removed together when it fails part-way so that a
// failure never leaves the disk filled with a half snapshot.
class WrittenFiles {
 public:
  void add(const std::filesystem::path& path) { paths_.push_back(path); }
  Status fail(std::string_view text) {
    std::error_code ignored;
    for (const std::filesystem::path& path : paths_) std::filesystem::remove(path, ignored);
    paths_.clear();
    return Error{std::string(text)};
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace

std::uint64_t writable_space(const std::filesystem::path& folder, std::uint64_t margin) {
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return 0;
  const auto available = static_cast<std::uint64_t>(space.available);
  return available > margin ? available - margin : 0;
}

Status emit_status_text(EventSink& events, std::string_view text) {
  std::string payload;
  payload.reserve(text.size() + 2);
  chain::append_json_string(text, payload);
  return events.emit("status", std::move(payload));
}

std::optional<std::string> flattened_entry_name(std::string_view entry_name) {
  const std::size_t cut = entry_name.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? entry_name : entry_name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

Status extract_snapshot(std::string_view zip_path, std::string_view extraction_folder,
                        EventSink& events, const ExtractionLimits& limits) {
  QV_TRY_STATUS(emit_status_text(events, "Extracting zip file: " + std::string(zip_path)));
  const std::filesystem::path folder{std::string(extraction_folder)};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    return Error{"Failed to create output directory"};

  const std::string path(zip_path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{"Failed to open zip file"};
  std::optional<ZipArchive> archive = ZipArchive::read(fd);
  if (!archive) {
    if (std::filesystem::is_directory(path, ec)) return Error{"Failed to open zip file"};
    return Error{"Invalid zip file format"};
  }
  // A snapshot whose declared sizes can't fit is refused before anything is written; the sizes
  // actually inflated are checked again below, since the directory may understate them.
  {
    const DeclaredSizes declared = declared_sizes(*archive);
    if (const auto crossed =
            crossed_limit(declared.largest, declared.total, declared.total,
                          writable_space(folder, limits.free_space_margin), limits))
      return Error{std::string(*crossed)};
  }

  std::vector<char> buffer(64 * 1024);
  std::uint64_t total_bytes = 0;
  WrittenFiles written;
  bool broken = false;
  ZipArchive::Records records = archive->records();
  while (const std::optional<ZipEntryRecord> record = records.next(broken)) {
    const std::optional<TakenEntry> taken = take_entry(*record);
    if (!taken) continue;
    // An entry whose local header can't be read would be missing from the restore, and a
    // snapshot that lacks a dump file is as wrong as one with a damaged one.
    const std::optional<std::uint64_t> data_offset = archive->data_offset(*record);
    if (!data_offset) return written.fail(kSnapshotDamaged);
    QV_TRY_STATUS(emit_status_text(events, "Extracting file: " + taken->name));
    if (!taken->component) continue;
    const std::filesystem::path target = folder / *taken->component;
    QV_TRY_STATUS(emit_status_text(events, "Extracting to: " + target.string()));
    // A dump file that can't be created would be missing from the restore, as one that can't be
    // written whole would be short. The target lies directly in the folder made above, so it
    // needs no folder of its own. O_NOFOLLOW: a link at the target can never redirect the write
    // out of the folder.
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return written.fail(kSnapshotWriteFailed);
    written.add(target);
    // The entry goes to disk as it is decompressed, so a huge entry costs no memory. An entry
    // that inflates beyond a limit or beyond what the disk can take while keeping its margin
    // free, that can't be written, or whose data can't be read to its end as its headers
    // describe it, ends the extraction, and every file it wrote goes with it: a damaged dump
    // file must never be restored as a short or empty collection.
    ZipEntryReader reader(*archive, *record, *data_offset);
    const std::uint64_t space = writable_space(folder, limits.free_space_margin);
    std::uint64_t entry_bytes = 0;
    std::optional<std::string_view> failure;
    while (true) {
      const std::optional<std::size_t> n = reader.read(buffer.data(), buffer.size());
      if (!n) {
        failure = kSnapshotDamaged;
        break;
      }
      if (*n == 0) break;
      entry_bytes += *n;
      total_bytes += *n;
      failure = crossed_limit(entry_bytes, total_bytes, entry_bytes, space, limits);
      if (failure) break;
      if (!write_all(out, buffer.data(), *n)) {
        failure = kSnapshotWriteFailed;
        break;
      }
    }
    // Some file systems report a failed write only when the file is closed.
    if (::close(out) != 0 && !failure) failure = kSnapshotWriteFailed;
    if (failure) return written.fail(*failure);
  }
  // The directory was read whole when the archive was opened; it breaks now only if the file
  // changed underneath.
  if (broken) return written.fail("Invalid zip file format");
  QV_TRY_STATUS(emit_status_text(events, "Zip File Of Blockchain Extracted"));
  return ok_status();
}

}  // namespace qv::node
