// One decoder per compression method behind one reader, which counts and checksums what the
// decoders hand out. Every decoder takes the entry's compressed bytes, and only those, from the
// archive in pieces.
#include "node/zip_entry_reader.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "node/deflate64_inflater.h"

namespace qv::node {
namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDeflate64 = 9;
constexpr std::uint16_t kBzip2 = 12;
constexpr std::uint16_t kLzma = 14;
constexpr std::uint16_t kZstd = 93;

// What the lzma and zstd decoders may allocate for one entry's window. An archiver's strongest
// settings stay far below; a header asking for more is taken as damage rather than served.
constexpr std::uint64_t kMaxDecoderMemory = std::uint64_t{1} << 30;
constexpr int kMaxZstdWindowLog = 30;

constexpr std::size_t kInputPiece = 64 * 1024;

// The compressed bytes of one entry, [offset, offset + size) of the archive, a piece at a time.
class CompressedInput {
 public:
  CompressedInput(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : archive_(archive), next_(offset), left_(size) {}

  // Reads the next piece once the current one is used up; false on a read error.
  bool refill() {
    if (at_ < piece_.size() || left_ == 0) return true;
    piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInputPiece)));
    at_ = 0;
    if (!archive_.read_at(next_, piece_.data(), piece_.size())) return false;
    next_ += piece_.size();
    left_ -= piece_.size();
    return true;
  }
  const unsigned char* data() const { return piece_.data() + at_; }
  std::size_t available() const { return piece_.size() - at_; }
  bool last_piece() const { return left_ == 0; }
  void consume(std::size_t n) { at_ += n; }

 private:
  const ZipArchive& archive_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::vector<unsigned char> piece_;
  std::size_t at_ = 0;
};

}  // namespace

class ZipEntryReader::Decoder {
 public:
  virtual ~Decoder() = default;
  // As ZipEntryReader::read, without the checks at the end; never called again once it failed.
  virtual std::optional<std::size_t> read(char* out, std::size_t capacity) = 0;
};

namespace {

// One call into a stream library: what it took, what it gave, and whether the stream ended or
// broke.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  enum class State { going, ended, failed } state = State::going;
};

// The part every stream library shares: feed it the entry's bytes until it gives some output,
// ends, or fails. A call that neither takes nor gives anything means the stream can't go on: it
// was cut off, or it is damaged. After a failure the reader calls it no more.
class StreamDecoder : public ZipEntryReader::Decoder {
 public:
  StreamDecoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : input_(archive, offset, size) {}

  std::optional<std::size_t> read(char* out, std::size_t capacity) final {
    if (!set_up_) return std::nullopt;
    std::size_t produced = 0;
    while (!ended_ && produced == 0) {
      if (!input_.refill()) return std::nullopt;
      const std::size_t available = input_.available();
      const bool finish = input_.last_piece();
      const Step step = decode(input_.data(), available, finish, out, capacity);
      input_.consume(step.consumed);
      produced += step.produced;
      if (step.state == Step::State::failed) return std::nullopt;
      if (step.state == Step::State::ended) ended_ = true;
      if (step.state == Step::State::going && step.consumed == 0 && step.produced == 0)
        return std::nullopt;
    }
    return produced;
  }

 protected:
  // `finish`: no bytes follow `in` in this entry.
  virtual Step decode(const unsigned char* in, std::size_t in_size, bool finish, char* out,
                      std::size_t out_size) = 0;
  bool set_up_ = true;  // the library's stream was set up

 private:
  CompressedInput input_;
  bool ended_ = false;
};

class StoredDecoder final : public StreamDecoder {
 public:
  using StreamDecoder::StreamDecoder;

 private:
  Step decode(const unsigned char* in, std::size_t in_size, bool finish, char* out,
              std::size_t out_size) override {
    const std::size_t n = std::min(in_size, out_size);
    std::copy_n(in, n, out);
    const bool ended = finish && n == in_size;
    return {n, n, ended ? Step::State::ended : Step::State::going};
  }
};

class DeflateDecoder final : public StreamDecoder {
 public:
  DeflateDecoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : StreamDecoder(archive, offset, size) {
    set_up_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (set_up_) inflateEnd(&stream_);
  }

 private:
  Step decode(const unsigned char* in, std::size_t in_size, bool, char* out,
              std::size_t out_size) override {
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(in_size);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(out_size);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    const Step step{in_size - stream_.avail_in, out_size - stream_.avail_out};
    if (result == Z_STREAM_END) return {step.consumed, step.produced, Step::State::ended};
    if (result == Z_OK || result == Z_BUF_ERROR) return step;
    return {step.consumed, step.produced, Step::State::failed};
  }
  z_stream stream_{};
};

class Bzip2Decoder final : public StreamDecoder {
 public:
  Bzip2Decoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : StreamDecoder(archive, offset, size) {
    set_up_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (set_up_) BZ2_bzDecompressEnd(&stream_);
  }

 private:
  Step decode(const unsigned char* in, std::size_t in_size, bool, char* out,
              std::size_t out_size) override {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = static_cast<unsigned>(in_size);
    stream_.next_out = out;
    stream_.avail_out = static_cast<unsigned>(out_size);
    const int result = BZ2_bzDecompress(&stream_);
    const Step step{in_size - stream_.avail_in, out_size - stream_.avail_out};
    if (result == BZ_STREAM_END) return {step.consumed, step.produced, Step::State::ended};
    if (result == BZ_OK) return step;
    return {step.consumed, step.produced, Step::State::failed};
  }
  bz_stream stream_{};
};

// Several frames may follow one another; the data ends where the last frame ends with the input.
class ZstdDecoder final : public StreamDecoder {
 public:
  ZstdDecoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : StreamDecoder(archive, offset, size), stream_(ZSTD_createDStream()) {
    set_up_ = stream_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(
                                        stream_, ZSTD_d_windowLogMax, kMaxZstdWindowLog));
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

 private:
  Step decode(const unsigned char* in, std::size_t in_size, bool finish, char* out,
              std::size_t out_size) override {
    ZSTD_inBuffer input{in, in_size, 0};
    ZSTD_outBuffer output{out, out_size, 0};
    const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
    if (ZSTD_isError(result)) return {input.pos, output.pos, Step::State::failed};
    // 0: a frame has ended and everything of it has been handed out.
    const bool ended = result == 0 && finish && input.pos == in_size;
    return {input.pos, output.pos, ended ? Step::State::ended : Step::State::going};
  }
  ZSTD_DStream* stream_;
};

// Zip's lzma: a two-byte version, a two-byte length of the properties, the five properties of
// LZMA1, then the raw stream, which ends with an end-of-payload marker when the entry's flag says
// so and otherwise after the declared size.
class LzmaDecoder final : public StreamDecoder {
 public:
  LzmaDecoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size,
              std::uint64_t declared_size, bool end_marker)
      : StreamDecoder(archive, offset, size),
        declared_size_(declared_size),
        end_marker_(end_marker) {}
  ~LzmaDecoder() override {
    if (started_) lzma_end(&stream_);
  }

 private:
  static constexpr std::size_t kHeaderSize = 9;

  Step decode(const unsigned char* in, std::size_t in_size, bool finish, char* out,
              std::size_t out_size) override {
    std::size_t consumed = 0;
    if (!started_) {
      // The header may straddle two pieces of input.
      const std::size_t take = std::min(kHeaderSize - header_.size(), in_size);
      header_.insert(header_.end(), in, in + take);
      consumed = take;
      if (header_.size() < kHeaderSize) {
        if (finish && take == in_size) return {consumed, 0, Step::State::failed};
        return {consumed, 0};
      }
      if (!start()) return {consumed, 0, Step::State::failed};
    }
    stream_.next_in = in + consumed;
    stream_.avail_in = in_size - consumed;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
    stream_.avail_out = out_size;
    const lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
    const Step step{in_size - stream_.avail_in, out_size - stream_.avail_out};
    if (result == LZMA_STREAM_END) return {step.consumed, step.produced, Step::State::ended};
    if (result == LZMA_OK) return step;
    return {step.consumed, step.produced, Step::State::failed};
  }

  bool start() {
    if (header_[2] != 5 || header_[3] != 0) return false;  // LZMA1 has five properties
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_.data() + 4, 5) != LZMA_OK)
      return false;
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    const std::uint64_t size = end_marker_ ? UINT64_MAX : declared_size_;
    options->ext_size_low = static_cast<std::uint32_t>(size);
    options->ext_size_high = static_cast<std::uint32_t>(size >> 32);
    const bool fits = lzma_raw_decoder_memusage(filters) <= kMaxDecoderMemory;
    started_ = fits && lzma_raw_decoder(&stream_, filters) == LZMA_OK;
    std::free(options);
    return started_;
  }

  std::uint64_t declared_size_;
  bool end_marker_;
  std::vector<std::uint8_t> header_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

// Our own inflater, since no library at hand decodes a bare deflate64 stream; it pulls the
// entry's compressed bytes from the same input as the stream decoders.
class Deflate64Decoder final : public ZipEntryReader::Decoder {
 public:
  Deflate64Decoder(const ZipArchive& archive, std::uint64_t offset, std::uint64_t size)
      : input_(archive, offset, size), inflater_([this] { return next_piece(); }) {}

  std::optional<std::size_t> read(char* out, std::size_t capacity) override {
    return inflater_.read(out, capacity);
  }

 private:
  std::optional<std::span<const unsigned char>> next_piece() {
    input_.consume(input_.available());
    if (!input_.refill()) return std::nullopt;
    return std::span<const unsigned char>(input_.data(), input_.available());
  }

  CompressedInput input_;
  Deflate64Inflater inflater_;
};

// An entry of no compressed bytes holds nothing, whatever its method says: some writers store an
// empty file that way.
class EmptyDecoder final : public ZipEntryReader::Decoder {
 public:
  std::optional<std::size_t> read(char*, std::size_t) override { return 0; }
};

std::unique_ptr<ZipEntryReader::Decoder> decoder_for(const ZipArchive& archive,
                                                     const ZipEntryRecord& record,
                                                     std::uint64_t offset) {
  const std::uint64_t size = record.compressed_size;
  if (size == 0) return std::make_unique<EmptyDecoder>();
  switch (record.method) {
    case kStored:
      return std::make_unique<StoredDecoder>(archive, offset, size);
    case kDeflate:
      return std::make_unique<DeflateDecoder>(archive, offset, size);
    case kDeflate64:
      return std::make_unique<Deflate64Decoder>(archive, offset, size);
    case kBzip2:
      return std::make_unique<Bzip2Decoder>(archive, offset, size);
    case kLzma:
      return std::make_unique<LzmaDecoder>(archive, offset, size, record.uncompressed_size,
                                           record.has_end_marker());
    case kZstd:
      return std::make_unique<ZstdDecoder>(archive, offset, size);
    default:
      return nullptr;
  }
}

}  // namespace

bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
      return true;
    default:
      return false;
  }
}

ZipEntryReader::ZipEntryReader(const ZipArchive& archive, const ZipEntryRecord& record,
                               std::uint64_t data_offset)
    : decoder_(decoder_for(archive, record, data_offset)),
      expected_crc32_(record.crc32),
      expected_size_(record.uncompressed_size) {}

ZipEntryReader::~ZipEntryReader() = default;

std::optional<std::size_t> ZipEntryReader::read(char* buffer, std::size_t capacity) {
  if (ended_) return 0;
  if (!decoder_) return std::nullopt;
  const std::optional<std::size_t> n = decoder_->read(buffer, capacity);
  // Data past the declared size is damage, told as soon as it shows, so that an entry which
  // inflates far beyond its headers is never written out.
  if (!n || *n > expected_size_ - size_) {
    decoder_.reset();
    return std::nullopt;
  }
  if (*n > 0) {
    crc32_ = static_cast<std::uint32_t>(
        ::crc32(crc32_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(*n)));
    size_ += *n;
    return n;
  }
  if (size_ != expected_size_ || crc32_ != expected_crc32_) {
    decoder_.reset();
    return std::nullopt;
  }
  ended_ = true;
  return 0;
}

}  // namespace qv::node
