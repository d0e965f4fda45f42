// Snapshot extraction over libarchive's seekable zip reader, which reads the central directory
// (so entries come in its order) and checks each entry's CRC-32 and sizes at the end of its
// data.
#include "node/snapshot_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "chain/json_writer.h"

namespace qv::node {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// One step of reading the current entry: some bytes, the end (0 bytes), or a failure. A failure
// before any byte that means libarchive cannot decode the entry at all (an unsupported method or
// a password) counts as an entry that could not be opened; any other failure (a broken stream, a
// CRC or size mismatch at the end) means the entry is damaged.
struct ReadStep {
  la_ssize_t size = 0;
  bool failed = false;
  bool cannot_open = false;
};

// libarchive reports a CRC or size mismatch at the end of an entry as ARCHIVE_WARN, after it has
// already handed out most of the data; that is a read error like any other.
ReadStep read_step(archive* a, char* buffer, std::size_t capacity, bool first) {
  const la_ssize_t n = archive_read_data(a, buffer, capacity);
  if (n >= 0) return {n, false, false};
  const char* why = archive_error_string(a);
  const std::string_view text = why ? why : "";
  const bool cannot_open =
      first && (text.find("Unsupported ZIP compression method") != std::string_view::npos ||
                text.find("ncrypt") != std::string_view::npos ||
                text.find("assphrase") != std::string_view::npos);
  return {0, true, cannot_open};
}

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

std::string printable_name(const char* raw) {
  // Only for the event text when the name could not be decoded; invalid bytes become U+FFFD.
  std::string out;
  for (const char* p = raw; p && *p; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80)
      out.push_back(*p);
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

// libarchive does not recognise a zip that holds nothing but its end-of-central-directory record,
// yet such a zip is a valid, empty archive.
bool is_empty_zip(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string tail(65557, '\0');
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  bool empty = false;
  if (size >= 22) {
    const long start = size > 65557 ? size - 65557 : 0;
    std::fseek(file, start, SEEK_SET);
    tail.resize(std::fread(tail.data(), 1, static_cast<std::size_t>(size - start), file));
    for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
      if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
      auto u16 = [&](std::size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(tail[at + k])) |
               static_cast<unsigned>(static_cast<unsigned char>(tail[at + k + 1])) << 8;
      };
      empty = at + 22 + u16(20) == tail.size() && u16(8) == 0 && u16(10) == 0 &&
              static_cast<long>(start + at) == size - 22 - static_cast<long>(u16(20));
      break;
    }
  }
  std::fclose(file);
  return empty && size - 22 >= 0;
}

using Reader = std::unique_ptr<archive, ArchiveDeleter>;

// A reader on the zip at `path`, or none when the file holds no central directory it can read.
Reader open_zip_reader(const std::string& path) {
  Reader reader(archive_read_new());
  if (!reader) return nullptr;
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_support_filter_all(a);
  // Names without the UTF-8 flag are code page 437, as the zip format defines.
  archive_read_set_format_option(a, "zip", "hdrcharset", "CP437");
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return reader;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// An entry the extraction takes up: its name for the events, the file name it is written under
// (none: it is announced but not written), and the first step of its data, since only reading
// tells whether libarchive can decode it at all.
struct OpenedEntry {
  std::string name;
  std::optional<std::string> component;
  ReadStep first;
};

// The entry whose header was just read, as the extraction takes it up, or none for one it skips
// without a word: a header it can't read, an encrypted entry, a folder, a link, or data it can't
// decode. Both the size check and the extraction go through here, so they agree on what is
// written.
std::optional<OpenedEntry> open_entry(archive* a, int header, archive_entry* entry,
                                      std::vector<char>& buffer) {
  if (header != ARCHIVE_OK && header != ARCHIVE_WARN) return std::nullopt;
  if (archive_entry_is_encrypted(entry)) return std::nullopt;
  const char* utf8 = archive_entry_pathname_utf8(entry);
  const char* raw = archive_entry_pathname(entry);
  std::string name = utf8 ? std::string(utf8) : printable_name(raw);
  const bool folder_entry = name.empty() || name.back() == '/' || name.back() == '\\' ||
                            archive_entry_filetype(entry) == AE_IFDIR;
  if (folder_entry || archive_entry_filetype(entry) == AE_IFLNK) return std::nullopt;
  const ReadStep first = read_step(a, buffer.data(), buffer.size(), true);
  if (first.cannot_open) return std::nullopt;
  std::optional<std::string> component;
  if (utf8 != nullptr) component = flattened_entry_name(name);
  return OpenedEntry{std::move(name), std::move(component), first};
}

// What the central directory declares for the entries that will be written: their sum and the
// largest. An entry whose data breaks off later still counts, which only errs on the safe side.
struct DeclaredSizes {
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
};

DeclaredSizes declared_sizes(archive* a, std::vector<char>& buffer) {
  DeclaredSizes sizes;
  archive_entry* entry = nullptr;
  while (true) {
    const int header = archive_read_next_header(a, &entry);
    if (header == ARCHIVE_EOF || header == ARCHIVE_FATAL) break;
    const std::optional<OpenedEntry> opened = open_entry(a, header, entry, buffer);
    if (!opened || !opened->component || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) < 0)
      continue;
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    sizes.total = saturating_add(sizes.total, size);
    sizes.largest = std::max(sizes.largest, size);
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
  {
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return Error{"Failed to open zip file"};
    std::fclose(probe);
    if (std::filesystem::is_directory(path, ec)) return Error{"Failed to open zip file"};
  }
  Reader reader = open_zip_reader(path);
  if (!reader) {
    if (!is_empty_zip(path)) return Error{"Invalid zip file format"};
    return emit_status_text(events, "Zip File Of Blockchain Extracted");
  }
  std::vector<char> buffer(64 * 1024);
  // A snapshot whose declared sizes can't fit is refused before anything is written; the sizes
  // actually inflated are checked again below, since the directory may understate them.
  {
    const DeclaredSizes declared = declared_sizes(reader.get(), buffer);
    if (const auto crossed =
            crossed_limit(declared.largest, declared.total, declared.total,
                          writable_space(folder, limits.free_space_margin), limits))
      return Error{std::string(*crossed)};
  }
  reader = open_zip_reader(path);
  if (!reader) return Error{"Invalid zip file format"};
  archive* a = reader.get();

  std::uint64_t total_bytes = 0;
  WrittenFiles written;
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(a, &entry);
    if (header == ARCHIVE_EOF) break;
    if (header == ARCHIVE_FATAL) {
      // No central directory at all: the file is no zip. Later on, the reader can't go on.
      if (first) return Error{"Invalid zip file format"};
      break;
    }
    first = false;
    const std::optional<OpenedEntry> opened = open_entry(a, header, entry, buffer);
    if (!opened) continue;
    QV_TRY_STATUS(emit_status_text(events, "Extracting file: " + opened->name));
    if (!opened->component) continue;
    ReadStep step = opened->first;
    const std::filesystem::path target = folder / *opened->component;
    QV_TRY_STATUS(emit_status_text(events, "Extracting to: " + target.string()));
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) continue;
    // O_NOFOLLOW: a link at the target can never redirect the write out of the folder.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    written.add(target);
    // The entry goes to disk as it is decompressed, so a huge entry costs no memory. An entry
    // that inflates beyond a limit or beyond what the disk can take while keeping its margin
    // free, that can't be written, or whose data can't be read to its end as its headers
    // describe it, ends the extraction, and every file it wrote goes with it: a damaged dump
    // file must never be restored as a short or empty collection.
    const std::uint64_t space = writable_space(folder, limits.free_space_margin);
    std::uint64_t entry_bytes = 0;
    std::optional<std::string_view> failure;
    while (!step.failed && step.size > 0) {
      const auto size = static_cast<std::uint64_t>(step.size);
      entry_bytes += size;
      total_bytes += size;
      failure = crossed_limit(entry_bytes, total_bytes, entry_bytes, space, limits);
      if (failure) break;
      if (!write_all(fd, buffer.data(), static_cast<std::size_t>(step.size))) {
        failure = kSnapshotWriteFailed;
        break;
      }
      step = read_step(a, buffer.data(), buffer.size(), false);
    }
    if (!failure && step.failed) failure = kSnapshotDamaged;
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd) != 0 && !failure) failure = kSnapshotWriteFailed;
    if (failure) return written.fail(*failure);
  }
  QV_TRY_STATUS(emit_status_text(events, "Zip File Of Blockchain Extracted"));
  return ok_status();
}

}  // namespace qv::node
