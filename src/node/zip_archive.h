// The container side of a zip file, for the snapshot extraction: the end-of-central-directory
// record (and its zip64 form), the central directory's records one after the other, and where an
// entry's data starts, as its local header tells. Decompressing the data is zip_entry_reader's.
//
// Reads through its descriptor with pread and never loads the file whole: the central directory
// passes through a window of bounded size, whatever the number of entries. One archive serves
// one extraction on one thread; its const methods don't change it, so it may be read by several
// readers in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::node {

// One record of the central directory, with the zip64 fields already folded in.
struct ZipEntryRecord {
  std::string name;           // the stored name bytes, up to a NUL if one is there
  std::uint16_t made_by = 0;  // the host system in the high byte
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // False when a field is marked as held in the zip64 extra field and that field is missing:
  // then neither the sizes nor the local header's offset can be trusted.
  bool fields_complete = true;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool name_is_utf8() const { return (flags & 0x0800) != 0; }
  // For lzma entries: the stream ends with an end-of-payload marker.
  bool has_end_marker() const { return (flags & 0x0002) != 0; }
  bool is_unix_symlink() const;
  bool is_folder() const;  // by its name's last character: "/" or "\"
};

class ZipArchive {
 public:
  // The archive on `fd`, an open readable file that it then owns, or none (with `fd` closed)
  // when the file holds no central directory that can be read to its end, when the end record
  // counts another number of entries than the directory holds, or when the data of two entries
  // (from the local header to the end of the compressed bytes) overlap.
  static std::optional<ZipArchive> read(int fd);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // The central directory's records in their order.
  class Records {
   public:
    explicit Records(const ZipArchive& archive);
    // The next record, or none at the end of the directory. `broken` is set when a record can't
    // be read whole (which ZipArchive::read has ruled out unless the file changed meanwhile).
    std::optional<ZipEntryRecord> next(bool& broken);

   private:
    bool load(std::uint64_t offset, std::size_t size);

    const ZipArchive& archive_;
    std::uint64_t position_;
    std::uint64_t window_start_ = 0;
    std::vector<unsigned char> window_;
  };
  Records records() const { return Records(*this); }

  // Where the entry's data starts, from its local header; none when that header can't be read
  // (no signature at the offset, an offset or a header outside the file) or when the data it
  // describes would run past the end of the file.
  std::optional<std::uint64_t> data_offset(const ZipEntryRecord& record) const;

  // Reads exactly `size` bytes at `offset`; false on a read error or the end of the file.
  bool read_at(std::uint64_t offset, void* buffer, std::size_t size) const;

 private:
  ZipArchive(int fd, std::uint64_t file_size, std::uint64_t directory_offset,
             std::uint64_t directory_end);

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_end_ = 0;
};

}  // namespace qv::node
