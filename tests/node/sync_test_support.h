// Fixtures shared by the relay discovery, extraction and snapshot tests: recording event and log
// sinks, a fresh temporary working directory per test, a small tmpfs, zip archives written with
// libarchive or, for the methods it doesn't write, laid out here with each method's own library,
// and BSON dump files written with libbson.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <bson/bson.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.h"
#include "common/log.h"

namespace qv::node::testing {

struct RecordingEvents : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  std::size_t fail_after = static_cast<std::size_t>(-1);  // refuse emissions past this many
  Status emit(std::string_view name, std::string payload_json) override {
    if (events.size() >= fail_after) return Error{"window is gone"};
    events.emplace_back(std::string(name), std::move(payload_json));
    return {};
  }
  // The "status" payloads without their JSON quotes (the tests' texts need no escapes).
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name == "status") out.push_back(payload.substr(1, payload.size() - 2));
    return out;
  }
};

struct RecordingLog : LogSink {
  std::vector<std::string> lines;
  void write_log(std::string_view message) override { lines.emplace_back(message); }
};

// Runs the test in a new empty directory and goes back afterwards.
class TempWorkingDir {
 public:
  TempWorkingDir() {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-node-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~TempWorkingDir() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// While it lives, writes of this process past `bytes` into a file fail with EFBIG, as they do on
// a full disk (SIGXFSZ is ignored so that the write reports the error instead).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    set_ = ::getrlimit(RLIMIT_FSIZE, &previous_) == 0;
    rlimit small = previous_;
    small.rlim_cur = bytes;
    set_ = set_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool set() const { return set_; }
  void lift() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &previous_);
    if (previous_handler_ != SIG_ERR) std::signal(SIGXFSZ, previous_handler_);
    set_ = false;
    previous_handler_ = SIG_ERR;
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int);
  bool set_ = false;
};

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Kind { file, folder, symlink } kind = Kind::file;
  std::string compression = "deflate";  // write_zip: "store" or "deflate"; zip_of: any method
  // zip_of: the bytes stored for the entry as they are, in place of `data` compressed, and extra
  // fields added to its local header and to its central record.
  std::optional<std::string> raw = std::nullopt;
  std::string local_extra = {};
  std::string central_extra = {};
};

// Writes a zip of the entries, all encrypted when `encryption` names a method ("zipcrypt",
// "aes256"); returns false when libarchive refuses (e.g. encryption without crypto support).
inline bool write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
                      const std::string& encryption = "") {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  bool ok = true;
  if (!encryption.empty()) {
    ok =
        archive_write_set_format_option(a, "zip", "encryption", encryption.c_str()) == ARCHIVE_OK &&
        archive_write_set_passphrase(a, "secret") == ARCHIVE_OK;
  }
  ok = ok && archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& e : entries) {
    if (!ok) break;
    ok = (e.compression == "store" ? archive_write_zip_set_compression_store(a)
                                   : archive_write_zip_set_compression_deflate(a)) == ARCHIVE_OK;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.kind == ZipEntry::Kind::folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.kind == ZipEntry::Kind::symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.kind == ZipEntry::Kind::file && !e.data.empty())
      ok = archive_write_data(a, e.data.data(), e.data.size()) ==
           static_cast<la_ssize_t>(e.data.size());
    archive_entry_free(entry);
  }
  if (!ok) std::fprintf(stderr, "zip writer: %s\n", archive_error_string(a));
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// A tmpfs of `megabytes` mounted on a new folder for the object's life; tests skip where mounting
// is not permitted.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& folder, int megabytes) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  std::uint64_t available() const { return std::filesystem::space(folder_).available; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// Entries of zeros, given by name and size, written in pieces: a gigabyte deflates to about a
// megabyte.
inline bool write_zeros_zip(const std::string& path,
                            const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  const std::string piece(1 << 20, '\0');
  for (const auto& [name, size] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    for (std::uint64_t left = size; ok && left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      ok = archive_write_data(a, piece.data(), n) == static_cast<la_ssize_t>(n);
      left -= n;
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
// Overwrites `bytes` bytes of `out` at `at` with `value`, least significant first.
inline void put_le_at(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}
// The `bytes` bytes of `in` at `at` as a number, least significant first.
inline std::uint64_t get_le_at(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes; i-- > 0;) value = value << 8 | static_cast<unsigned char>(in[at + i]);
  return value;
}

// The entry's data compressed with `method` ("store", "deflate", "deflate64", "bzip2", "lzma" or
// "zstd") as a zip holds it; lzma the way Python's zipfile writes it, an end-of-payload marker
// included. The deflate64 stream is of literals only, which deflate64 reads as deflate does.
inline std::string compressed_for_zip(const std::string& data, const std::string& method) {
  std::string out;
  if (method == "store") return data;
  if (method == "deflate" || method == "deflate64") {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8,
                 method == "deflate64" ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
  } else if (method == "bzip2") {
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    out.resize(size);
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 9, 0, 0);
    out.resize(size);
  } else if (method == "lzma") {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint32_t properties_size = 0;
    lzma_properties_size(&properties_size, &filters[0]);
    std::string properties(properties_size, '\0');
    lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(properties.data()));
    out = std::string("\x09\x04", 2);
    put_le(out, properties_size, 2);
    out += properties;
    const std::size_t header = out.size();
    out.resize(header + data.size() + data.size() / 2 + 4096);
    std::size_t position = header;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                           data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &position,
                           out.size());
    out.resize(position);
  } else if (method == "zstd") {
    out.resize(ZSTD_compressBound(data.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  } else {
    ADD_FAILURE() << "no such method " << method;
  }
  return out;
}

inline std::uint16_t zip_method_number(const std::string& method) {
  if (method == "deflate") return 8;
  if (method == "deflate64") return 9;
  if (method == "bzip2") return 12;
  if (method == "lzma") return 14;
  if (method == "zstd") return 93;
  return 0;
}

// A zip of file entries compressed with their own `compression` method, laid out here: local
// headers without data descriptors, Unix attributes, and with `zip64` every size and offset
// held in zip64 fields, with the zip64 end records.
inline std::string zip_of(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  std::string zip;
  std::string directory;
  const std::uint64_t saturated = 0xFFFFFFFF;
  for (const ZipEntry& e : entries) {
    const std::string data = e.raw ? *e.raw : compressed_for_zip(e.data, e.compression);
    const std::uint64_t crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const std::uint16_t method = zip_method_number(e.compression);
    const std::uint16_t flags = method == 14 ? 0x0002 : 0;  // lzma's end marker
    const std::uint64_t offset = zip.size();
    std::string local_extra = e.local_extra;
    std::string central_extra = e.central_extra;
    if (zip64) {
      put_le(local_extra, 1, 2);
      put_le(local_extra, 16, 2);
      put_le(local_extra, e.data.size(), 8);
      put_le(local_extra, data.size(), 8);
      put_le(central_extra, 1, 2);
      put_le(central_extra, 24, 2);
      put_le(central_extra, e.data.size(), 8);
      put_le(central_extra, data.size(), 8);
      put_le(central_extra, offset, 8);
    }
    const auto common = [&](std::string& out) {
      put_le(out, zip64 ? 45 : 63, 2);  // version needed
      put_le(out, flags, 2);
      put_le(out, method, 2);
      put_le(out, 0, 4);  // time and date
      put_le(out, crc, 4);
      put_le(out, zip64 ? saturated : data.size(), 4);
      put_le(out, zip64 ? saturated : e.data.size(), 4);
      put_le(out, e.name.size(), 2);
    };
    put_le(zip, 0x04034b50, 4);
    common(zip);
    put_le(zip, local_extra.size(), 2);
    zip += e.name + local_extra + data;

    put_le(directory, 0x02014b50, 4);
    put_le(directory, 3 << 8 | 63, 2);  // made by Unix
    common(directory);
    put_le(directory, central_extra.size(), 2);
    put_le(directory, 0, 2);  // comment
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, std::uint64_t{0100644} << 16, 4);
    put_le(directory, zip64 ? saturated : offset, 4);
    directory += e.name + central_extra;
  }
  const std::uint64_t directory_offset = zip.size();
  zip += directory;
  if (zip64) {
    const std::uint64_t end64_offset = zip.size();
    put_le(zip, 0x06064b50, 4);
    put_le(zip, 44, 8);
    put_le(zip, 45, 2);
    put_le(zip, 45, 2);
    put_le(zip, 0, 8);  // the disks
    put_le(zip, entries.size(), 8);
    put_le(zip, entries.size(), 8);
    put_le(zip, directory.size(), 8);
    put_le(zip, directory_offset, 8);
    put_le(zip, 0x07064b50, 4);
    put_le(zip, 0, 4);
    put_le(zip, end64_offset, 8);
    put_le(zip, 1, 4);
  }
  put_le(zip, 0x06054b50, 4);
  put_le(zip, 0, 4);  // the disks
  put_le(zip, zip64 ? 0xFFFF : entries.size(), 2);
  put_le(zip, zip64 ? 0xFFFF : entries.size(), 2);
  put_le(zip, zip64 ? saturated : directory.size(), 4);
  put_le(zip, zip64 ? saturated : directory_offset, 4);
  put_le(zip, 0, 2);
  return zip;
}

// Ways to damage one entry of a zip, as a broken or hostile relay may.
enum class Damage {
  crc,              // the CRC-32 no longer matches the data
  data,             // one byte in the middle of the entry's (compressed) data is changed
  first_byte,       // the first byte of its data is 0xFF: a deflate block of the reserved type
  understated,      // the headers declare 4096 bytes, fewer than the data inflates to
  overstated,       // the headers declare twice the bytes that the data inflates to
  first_half,       // the headers declare the first half of the data, with its CRC-32
  cut_off,          // the headers declare half the compressed bytes: the stream ends inside
  local_signature,  // the local header's signature is broken
  offset_past_end,  // the central record places the local header past the end of the file
  data_past_end     // the local header's extra field length carries the data past the end
};

// Damages the entry `name` of the zip held in `zip` (one without zip64 fields), in its
// central-directory record and, where that holds the field rather than leaving it to a data
// descriptor, its local header; Damage::first_half needs the entry's `content`. False when the
// entry is not found.
inline bool damage_entry(std::string& zip, std::string_view name, Damage damage,
                         std::string_view content = {}) {
  const auto u16 = [&](std::size_t at) { return get_le_at(zip, at, 2); };
  const auto u32 = [&](std::size_t at) { return get_le_at(zip, at, 4); };
  for (std::size_t central = zip.find("PK\x01\x02"); central != std::string::npos;
       central = zip.find("PK\x01\x02", central + 4)) {
    if (std::string_view(zip).substr(central + 46, u16(central + 28)) != name) continue;
    const std::size_t local = u32(central + 42);
    const std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    // The field's offset in the central record and in the local header.
    const auto change = [&](std::size_t in_central, std::size_t in_local, std::size_t value) {
      put_le_at(zip, central + in_central, value, 4);
      if (u32(local + in_local) != 0) put_le_at(zip, local + in_local, value, 4);
    };
    switch (damage) {
      case Damage::crc:
        change(16, 14, u32(central + 16) ^ 0x5A5A5A5A);
        break;
      case Damage::data:
        zip[data + u32(central + 20) / 2] ^= 0x55;
        break;
      case Damage::first_byte:
        zip[data] = '\xFF';
        break;
      case Damage::local_signature:
        zip[local + 3] = '\x05';
        break;
      case Damage::offset_past_end:
        put_le_at(zip, central + 42, zip.size() + 100, 4);
        break;
      case Damage::data_past_end:
        zip[local + 28] = '\xFF';
        zip[local + 29] = '\xFF';
        break;
      case Damage::understated:
        change(24, 22, 4096);
        break;
      case Damage::overstated:
        change(24, 22, 2 * u32(central + 24));
        break;
      case Damage::first_half: {
        const std::string_view half = content.substr(0, content.size() / 2);
        change(24, 22, half.size());
        change(16, 14,
               ::crc32(0, reinterpret_cast<const Bytef*>(half.data()),
                       static_cast<uInt>(half.size())));
        break;
      }
      case Damage::cut_off:
        change(20, 18, u32(central + 20) / 2);
        break;
    }
    return true;
  }
  return false;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A dump file: the documents {"n": i} for each i, concatenated as mongodump writes them.
inline std::string bson_dump(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) {
    bson_t* doc = bson_new();
    BSON_APPEND_INT32(doc, "n", n);
    out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
  }
  return out;
}

}  // namespace qv::node::testing
