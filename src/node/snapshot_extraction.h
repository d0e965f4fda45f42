// Unpacks the chain snapshot zip into one flat folder so that the restore finds the BSON dump
// files side by side: every file entry lands directly in the extraction folder under the last
// component of its name ("/" and "\" both separate), so no name can write outside that folder.
//
// Called by the snapshot synchronisation on the node task; a plain blocking routine that works
// one entry at a time, streaming each to disk. The methods read are stored, deflate, deflate64,
// bzip2, lzma and zstd. Encrypted entries, entries of any other method, folders and links are
// skipped silently; failing to reach the archive is an error, and so is a snapshot with an entry
// whose local header or data is damaged, whose file can't be created or written whole, or that
// would fill the disk. A refused "status" event ends the routine with the sink's text.
#pragma once

#include <cstdint>
#include <filesystem>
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
inline constexpr std::string_view kNotEnoughDiskSpace =
    "There is not enough free disk space to extract the blockchain snapshot";
inline constexpr std::string_view kSnapshotWriteFailed =
    "A file of the blockchain snapshot could not be written";
inline constexpr std::string_view kSnapshotDamaged = "A file of the blockchain snapshot is damaged";

// How much one entry, and all entries together, may inflate to, and how much of the extraction
// folder's file system must stay free. A real chain of millions of blocks stays far below the
// size defaults; the margin leaves room for the database, the log and the rest of the machine.
struct ExtractionLimits {
  std::uint64_t max_entry_bytes = std::uint64_t{64} << 30;
  std::uint64_t max_total_bytes = std::uint64_t{128} << 30;
  std::uint64_t free_space_margin = std::uint64_t{1} << 30;
};

// Failures: "Failed to create output directory", "Failed to open zip file",
// "Invalid zip file format", and, with every file this extraction wrote removed again:
// kEntryTooLarge, kSnapshotTooLarge, kNotEnoughDiskSpace (the sizes the archive declares, or the
// bytes it actually inflates to, would leave less than the margin free), kSnapshotWriteFailed
// (an entry's file can't be created, for one a name too long for the file system, or written),
// kSnapshotDamaged (an entry's local header can't be read or places its data outside the file,
// or its data breaks off, fails its CRC-32, or inflates to more or fewer bytes than its headers
// declare). "Invalid zip file format" also covers a directory whose entries the end record
// miscounts and entries whose data overlap.
Status extract_snapshot(std::string_view zip_path, std::string_view extraction_folder,
                        EventSink& events, const ExtractionLimits& limits = {});

// The file name an entry is written under: the last component of `entry_name` with "/" and "\"
// as separators; none when that component is empty, "." or "..".
std::optional<std::string> flattened_entry_name(std::string_view entry_name);

// Bytes that may still be written into `folder` while its file system keeps `margin` free; 0
// when the free space can't be learned.
std::uint64_t writable_space(const std::filesystem::path& folder, std::uint64_t margin);

// Emits "status" with one JSON string holding `text` as payload; gives the sink's failure.
Status emit_status_text(EventSink& events, std::string_view text);

}  // namespace qv::node
