// Snapshot extraction over libarchive's seekable zip reader, which reads the central directory
// (so entries come in its order) and checks each entry's CRC-32 at the end of its data.
#include "node/snapshot_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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
// CRC mismatch at the end) is a read error.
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

}  // namespace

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
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return Error{"Failed to open zip file"};
  archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  archive_read_support_filter_all(a);
  // Names without the UTF-8 flag are code page 437, as the zip format defines.
  archive_read_set_format_option(a, "zip", "hdrcharset", "CP437");
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (!is_empty_zip(path)) return Error{"Invalid zip file format"};
    return emit_status_text(events, "Zip File Of Blockchain Extracted");
  }

  std::vector<char> buffer(64 * 1024);
  std::uint64_t total_bytes = 0;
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
    if (header != ARCHIVE_OK && header != ARCHIVE_WARN) continue;  // entry can't be opened
    if (archive_entry_is_encrypted(entry)) continue;

    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 ? std::string(utf8) : printable_name(raw);
    const bool folder_entry = name.empty() || name.back() == '/' || name.back() == '\\' ||
                              archive_entry_filetype(entry) == AE_IFDIR;
    if (folder_entry || archive_entry_filetype(entry) == AE_IFLNK) continue;

    ReadStep step = read_step(a, buffer.data(), buffer.size(), true);
    if (step.cannot_open) continue;

    QV_TRY_STATUS(emit_status_text(events, "Extracting file: " + name));
    if (utf8 == nullptr) continue;
    const std::optional<std::string> component = flattened_entry_name(name);
    if (!component) continue;
    const std::filesystem::path target = folder / *component;
    QV_TRY_STATUS(emit_status_text(events, "Extracting to: " + target.string()));
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) continue;
    // O_NOFOLLOW: a link at the target can never redirect the write out of the folder.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // The entry goes to disk as it is decompressed, so a huge entry costs no memory; a read
    // error leaves the file empty, as if nothing had been written. An entry or a whole archive
    // that inflates beyond its limit ends the extraction, so a zip bomb can't fill the disk.
    bool writable = true;
    std::uint64_t entry_bytes = 0;
    bool over_limit = false;
    while (!step.failed && step.size > 0) {
      const auto size = static_cast<std::uint64_t>(step.size);
      entry_bytes += size;
      total_bytes += size;
      if (entry_bytes > limits.max_entry_bytes || total_bytes > limits.max_total_bytes) {
        over_limit = true;
        break;
      }
      writable = writable && write_all(fd, buffer.data(), static_cast<std::size_t>(step.size));
      step = read_step(a, buffer.data(), buffer.size(), false);
    }
    if ((step.failed || over_limit) && ::ftruncate(fd, 0) != 0) {
      // Nothing more can be done for this entry.
    }
    ::close(fd);
    if (over_limit) {
      std::filesystem::remove(target, ec);
      return Error{entry_bytes > limits.max_entry_bytes ? std::string(kEntryTooLarge)
                                                        : std::string(kSnapshotTooLarge)};
    }
  }
  QV_TRY_STATUS(emit_status_text(events, "Zip File Of Blockchain Extracted"));
  return ok_status();
}

}  // namespace qv::node
