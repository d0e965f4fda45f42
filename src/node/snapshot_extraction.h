// Unpacks the chain snapshot zip into one flat folder so that the restore finds the BSON dump
// files side by side: every file entry lands directly in the extraction folder under the last
// component of its name ("/" and "\" both separate), so no name can write outside that folder.
//
// Called by the snapshot synchronisation on the node task; a plain blocking routine that works
// one entry at a time, streaming each to disk. Damaged, encrypted or unsupported
// entries are skipped silently; only failing to reach the archive is an error. A refused
// "status" event ends the routine with the sink's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/events.h"
#include "common/result.h"

namespace qv::node {

inline constexpr std::string_view kEntryTooLarge =
    "A file of the blockchain snapshot is larger than allowed";
inline constexpr std::string_view kSnapshotTooLarge =
    "The extracted blockchain snapshot is larger than allowed";

// How much one entry, and all entries together, may inflate to. A real chain of millions of
// blocks stays far below the defaults.
struct ExtractionLimits {
  std::uint64_t max_entry_bytes = std::uint64_t{64} << 30;
  std::uint64_t max_total_bytes = std::uint64_t{128} << 30;
};

// Failures: "Failed to create output directory", "Failed to open zip file",
// "Invalid zip file format", kEntryTooLarge, kSnapshotTooLarge (the entry that crossed the
// limit is removed; the files before it stay).
Status extract_snapshot(std::string_view zip_path, std::string_view extraction_folder,
                        EventSink& events, const ExtractionLimits& limits = {});

// The file name an entry is written under: the last component of `entry_name` with "/" and "\"
// as separators; none when that component is empty, "." or "..".
std::optional<std::string> flattened_entry_name(std::string_view entry_name);

// Emits "status" with one JSON string holding `text` as payload; gives the sink's failure.
Status emit_status_text(EventSink& events, std::string_view text);

}  // namespace qv::node
