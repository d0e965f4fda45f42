// Brings a joining node's database up to the relay's chain: clean-up of what an earlier run left
// (the folder "etc", old "Quorvelane*.zip" files), the relay's address from `relay`, the
// snapshot request to the relay (plain HTTP, port 33369 unless the settings say otherwise,
// "/blockchain") answering MakeZipRes, the streamed download of the zip (under the node's own
// file name) with percentage events, the extraction, and the restore of every dump file into the
// local database, each replacing its collection.
//
// Called by the handshake path on the node task and awaited there; it blocks on its I/O and
// starts no thread. All paths are relative to the process's working directory. Failures are
// returned as fixed texts ("status" events tell the user as it goes); one log line is written, the
// store's error when a dump file can't be restored. A refused event ends the run with its text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/json_reader.h"
#include "common/events.h"
#include "common/log.h"
#include "common/result.h"
#include "node/snapshot_extraction.h"
#include "store/database.h"

namespace qv::node {

inline constexpr std::uint16_t kSnapshotPort = 33369;

inline constexpr std::string_view kAnswerTooLarge = "Blockchain response is larger than allowed";
inline constexpr std::string_view kEndpointStalled = "Blockchain endpoint stopped answering";
inline constexpr std::string_view kZipTooLarge = "Blockchain snapshot is larger than allowed";
inline constexpr std::string_view kDownloadStalled = "Blockchain download stopped sending";
inline constexpr std::string_view kNotEnoughDiskSpaceToDownload =
    "There is not enough free disk space to download the blockchain snapshot";
// The downloaded zip's file name, whatever the relay calls it; it begins with "Quorvelane" and
// ends with ".zip", so the clean-up at the start of every run removes it.
inline constexpr std::string_view kSnapshotZipName = "Quorvelane-snapshot.zip";

// Where the relay's snapshot endpoint listens, and what a relay may send before the node gives
// up. A real chain of millions of blocks stays far below the size defaults; a transfer that
// delivers no byte for stall_timeout fails, so does a MakeZipRes answer that has not ended by
// answer_deadline, and a download that, once it has run for download_rate_window, brought less
// than min_download_rate on average over the last window. The download keeps the extraction's
// free-space margin free as well.
struct SnapshotSettings {
  std::uint16_t port = kSnapshotPort;                     // of the relay's address
  std::uint64_t max_answer_bytes = 64 * 1024;             // the MakeZipRes body
  std::uint64_t max_zip_bytes = std::uint64_t{32} << 30;  // the downloaded zip
  ExtractionLimits extraction;  // each entry, their sum, the disk's free margin
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds answer_deadline{120'000};
  std::uint64_t min_download_rate = 16 * 1024;  // bytes a second
  std::chrono::milliseconds download_rate_window{60'000};
};

// The relay's answer to the snapshot request.
struct MakeZipRes {
  std::string status;    // read, never examined
  std::string url;       // where the zip is downloaded from
  std::string zip_name;  // a plain file name whose stem names the extraction folder
  friend bool operator==(const MakeZipRes&, const MakeZipRes&) = default;
};

// One MakeZipRes record at the reader's position (object or array form).
bool read_make_zip_res_json(chain::JsonReader& reader, MakeZipRes& out);
// The whole body; the error is the reader's message with its place.
Result<MakeZipRes> make_zip_res_from_json(std::string_view text);

// The whole run. Failures: "Failed to delete etc folder", "Failed to delete existing zip file",
// the texts of connected_relay_ip, "Failed to connect to blockchain endpoint", "Failed to parse
// blockchain response", the texts of download_snapshot_zip, extract_snapshot and
// restore_bson_file, "Failed to get current directory", "Failed to read directory contents",
// "No BSON files found in the extracted directory", kAnswerTooLarge, kEndpointStalled. An answer
// past its deadline fails as one that gets no answer, or, once its head has come, as one whose
// body can't be collected. A zip_name whose stem is "." or "..", or longer than a file name may
// be, is refused as an unusable answer before the zip is requested. The relay's zip_name names
// only the extraction folder; the zip is downloaded into kSnapshotZipName. What stays of it:
// after a download that came whole, the zip, whatever came of the extraction and the restore;
// after a download request that got no answer, an empty file; after any other failed download,
// nothing. The next run removes it either way.
Status sync_blockchain_snapshot(const store::Database& database, EventSink& events, LogSink& log,
                                const SnapshotSettings& settings = {});

// The IPv4 address text of the relay in use: its addr with every leading "/ip4/" removed, up to
// the next "/". Failures: "Find Relay Document Problem-(generator/relay 69)", "There is no any
// Relay in Database!", "Failed to deserialize relay document".
Result<std::string> connected_relay_ip(const store::Database& database);

// The extraction folder of a zip name: "etc/dump/" + the name without its trailing ".zip"s +
// "/Quorvelane".
std::string snapshot_extraction_folder(std::string_view zip_name);

// Streams `url` into the file `path`, emitting "Downloading Blockchain...N%" per chunk and
// "Blockchain downloaded." at the end. Failures: "Request Problem For
// Download-(tools/downloader-35)" (no answer; the empty file stays), "Failed to create snapshot zip
// file", and, with the file removed again: "Failed to write snapshot zip file", "Snapshot download
// declared no length", "Snapshot download broke off" (the stream, or the rate floor), kZipTooLarge
// (declared or sent beyond max_zip_bytes), kNotEnoughDiskSpaceToDownload (the declared length, or
// a chunk, would leave less than the extraction's free-space margin free on the zip's file
// system), kDownloadStalled, a refused event's text.
Status download_snapshot_zip(std::string_view url, std::string_view path, EventSink& events,
                             const SnapshotSettings& settings = {});

// Restores one dump file into `collection`, replacing what it held. Failures: "Failed to get
// current directory", "Invalid path", "Failed to restore BSON file" (the store's error is logged).
Status restore_bson_file(const store::Database& database, std::string_view collection,
                         std::string_view path, EventSink& events, LogSink& log);

}  // namespace qv::node
