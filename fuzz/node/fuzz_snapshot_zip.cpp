// Fuzzes the snapshot extraction with the bytes of a zip: no crash, and whatever the archive
// holds, the extraction writes only plain files directly inside its folder: no folder, link or
// file beneath it, and nothing at all beside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "node/snapshot_extraction.h"

namespace fs = std::filesystem;

namespace {

struct NoEvents : qv::EventSink {
  qv::Status emit(std::string_view, std::string) override { return {}; }
};

const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "qv-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = work_folder();
  const fs::path zip = root / "snapshot.zip";
  const fs::path folder = root / "dump" / "Quorvelane";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Small limits, so that a zip bomb can't fill the memory-backed temporary folder.
  qv::node::ExtractionLimits limits;
  limits.max_entry_bytes = 4 << 20;
  limits.max_total_bytes = 8 << 20;
  NoEvents events;
  (void)qv::node::extract_snapshot(zip.string(), folder.string(), events, limits);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& path = entry.path();
    if (path == zip || path == root / "dump" || path == folder) continue;
    if (path.parent_path() != folder || !entry.is_regular_file() || entry.is_symlink()) {
      std::abort();
    }
  }
  std::error_code ec;
  fs::remove_all(root / "dump", ec);
  return 0;
}
