// The decompressed data of one zip entry, read piece by piece and checked at its end against the
// CRC-32 and the size that the central directory declares: the snapshot extraction streams each
// entry to disk through it, whatever the entry's compression method.
//
// The methods read are stored, deflate (zlib), deflate64 (our own inflater), bzip2 (libbz2),
// lzma (liblzma) and zstd (libzstd); every other method is unsupported. A reader serves one entry
// on one thread, and its archive must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "node/zip_archive.h"

namespace qv::node {

// Whether zip_entry_reader decompresses entries of this method.
bool zip_method_supported(std::uint16_t method);

class ZipEntryReader {
 public:
  // The entry's data starts at `data_offset` (ZipArchive::data_offset); its method must be
  // supported.
  ZipEntryReader(const ZipArchive& archive, const ZipEntryRecord& record,
                 std::uint64_t data_offset);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Up to `capacity` bytes of data into `buffer`: how many (0 once the data has ended whole), or
  // none when the data is damaged: a stream that breaks off or can't be decoded, a CRC-32 that
  // doesn't match, or more or fewer bytes than declared. A piece that would take the data past
  // its declared size is never handed out; the others are handed out before the end tells
  // whether the whole is sound.
  std::optional<std::size_t> read(char* buffer, std::size_t capacity);

  // How a method decodes its data; each implementation is one method's stream.
  class Decoder;

 private:
  std::unique_ptr<Decoder> decoder_;
  std::uint32_t expected_crc32_;
  std::uint64_t expected_size_;
  std::uint32_t crc32_ = 0;
  std::uint64_t size_ = 0;
  bool ended_ = false;
};

}  // namespace qv::node
