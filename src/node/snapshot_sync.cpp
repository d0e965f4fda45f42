// Snapshot download and restore; see snapshot_sync.h.
#include "node/snapshot_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "chain/bson_reader.h"
#include "common/utf8.h"
#include "node/http_client.h"
#include "node/snapshot_extraction.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using chain::JsonReader;
using chain::JsonRecordShape;

constexpr std::array<std::string_view, 3> kMakeZipResFields = {"status", "url", "zip_name"};
constexpr JsonRecordShape kMakeZipResShape = {
    "struct MakeZipRes", "struct MakeZipRes with 3 elements", kMakeZipResFields};

std::string strip_all_suffixes(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

// The zip name, less its trailing ".zip"s, is the stem of the extraction folder: a non-empty name
// without separators whose stem is a folder name of its own (neither "." nor "..", which also
// refuses those two as names; "...zip" would give "..") that fits the data folder's file system.
bool usable_zip_name(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  const std::string stem = strip_all_suffixes(name, ".zip");
  const long limit = ::pathconf(".", _PC_NAME_MAX);
  const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  return stem != "." && stem != ".." && stem.size() <= longest;
}

Status clean_up() {
  std::error_code ec;
  fs::remove_all("etc", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error{"Failed to delete etc folder"};
  fs::directory_iterator it(".", ec);
  if (ec) return ok_status();  // a folder that can't be listed holds nothing to delete
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 10 || !name.starts_with("Quorvelane") ||
        !name.ends_with(".zip"))
      continue;
    std::error_code removed;
    if (!fs::remove(it->path(), removed) && removed)
      return Error{"Failed to delete existing zip file"};
  }
  return ok_status();
}

bool write_all(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool read_make_zip_res_json(JsonReader& reader, MakeZipRes& out) {
  return reader.read_record(kMakeZipResShape, [&out](JsonReader& r, std::size_t index) {
    std::string& field = index == 0 ? out.status : index == 1 ? out.url : out.zip_name;
    return chain::read_string_json(r, field);
  });
}

Result<MakeZipRes> make_zip_res_from_json(std::string_view text) {
  auto result = chain::read_whole_json<MakeZipRes>(text, read_make_zip_res_json);
  if (!result.ok()) return Error{result.error().to_string()};
  return std::move(result).value();
}

std::string snapshot_extraction_folder(std::string_view zip_name) {
  return "etc/dump/" + strip_all_suffixes(zip_name, ".zip") + "/Quorvelane";
}

Result<std::string> connected_relay_ip(const store::Database& database) {
  Result<std::optional<store::Document>> found =
      database.collection("relay").find_one(store::Document{});
  if (!found.ok()) return Error{"Find Relay Document Problem-(generator/relay 69)"};
  if (!found->has_value()) return Error{"There is no any Relay in Database!"};
  // The node wrote this document itself; one that does not read is reported, not fatal, so a
  // damaged database file can never bring the process down.
  Result<chain::Relay> relay = chain::read_relay_bson(*(*found)->bson());
  if (!relay.ok()) return Error{"Failed to deserialize relay document"};
  std::string_view addr = relay->addr;
  while (addr.starts_with("/ip4/")) addr.remove_prefix(5);
  return std::string(addr.substr(0, addr.find('/')));
}

Status download_snapshot_zip(std::string_view url, std::string_view path, EventSink& events,
                             const SnapshotSettings& settings) {
  const std::string file_name(path);
  std::error_code ec;
  fs::remove(file_name, ec);
  // O_NOFOLLOW: a link planted under the zip's name can't redirect the download.
  const int fd =
      ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error{"Failed to create snapshot zip file"};
  const fs::path parent = fs::path(file_name).parent_path();
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  const std::uint64_t margin = settings.extraction.free_space_margin;

  HttpRequest request;
  request.url = std::string(url);
  request.stall_timeout = settings.stall_timeout;
  request.rate_floor =
      HttpRequest::RateFloor{settings.min_download_rate, settings.download_rate_window};
  std::optional<std::uint64_t> length;
  double received = 0;
  std::uint64_t received_bytes = 0;
  bool no_length = false;
  bool too_large = false;
  bool no_space = false;
  bool write_failed = false;
  Status emitted;
  const HttpOutcome outcome = http_fetch(
      request,
      [&](const HttpResponseHead& head) {
        length = head.content_length;
        if (!length) no_length = true;
        if (length && *length > settings.max_zip_bytes) too_large = true;
        if (length && !too_large && *length > writable_space(folder, margin)) no_space = true;
        return length.has_value() && !too_large && !no_space;
      },
      [&](std::string_view chunk) {
        received_bytes += chunk.size();
        if (received_bytes > settings.max_zip_bytes) {
          too_large = true;
          return false;
        }
        // The declared length fitted when the head came; the disk is shared, so every chunk is
        // checked against what is free now.
        if (chunk.size() > writable_space(folder, margin)) {
          no_space = true;
          return false;
        }
        if (!write_all(fd, chunk)) {
          write_failed = true;
          return false;
        }
        received += static_cast<double>(chunk.size());
        const double percentage = received / static_cast<double>(*length) * 100.0;
        if (percentage <= 100.0) {  // false for NaN as well
          emitted = emit_status_text(
              events, "Downloading Blockchain..." +
                          std::to_string(static_cast<std::uint64_t>(std::trunc(percentage))) + "%");
          if (!emitted.ok()) return false;
        }
        return true;
      });
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0) write_failed = true;
  if (outcome.kind == HttpOutcome::Kind::no_answer && !outcome.stalled)
    return Error{"Request Problem For Download-(tools/downloader-35)"};
  const Status result = [&]() -> Status {
    if (outcome.stalled) return Error{std::string(kDownloadStalled)};
    if (!emitted.ok()) return emitted;
    if (too_large) return Error{std::string(kZipTooLarge)};
    if (no_space) return Error{std::string(kNotEnoughDiskSpaceToDownload)};
    if (write_failed) return Error{"Failed to write snapshot zip file"};
    if (no_length) return Error{"Snapshot download declared no length"};
    // A body cut off and one that fell below the rate floor alike.
    if (outcome.kind != HttpOutcome::Kind::answered) return Error{"Snapshot download broke off"};
    return ok_status();
  }();
  // A failed download never leaves a partial zip behind to fill the disk.
  if (!result.ok()) {
    fs::remove(file_name, ec);
    return result;
  }
  return emit_status_text(events, "Blockchain downloaded.");
}

Status restore_bson_file(const store::Database& database, std::string_view collection,
                         std::string_view path, EventSink& events, LogSink& log) {
  QV_TRY_STATUS(emit_status_text(events, "Running mongorestore command..."));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return Error{"Failed to get current directory"};
  const fs::path absolute = cwd / fs::path(std::string(path));
  const std::string absolute_text = absolute.string();
  // The path is shown first, undecodable bytes as U+FFFD, and only then refused when it is no
  // valid text.
  QV_TRY_STATUS(emit_status_text(events, "Using absolute path: " + utf8_lossy(absolute_text)));
  if (!is_valid_utf8(absolute_text)) return Error{"Invalid path"};
  Status restored = database.collection(collection).restore(absolute);
  if (!restored.ok()) {
    log.write_log(restored.error());
    return Error{"Failed to restore BSON file"};
  }
  return emit_status_text(events, "Successfully restored BSON file");
}

Status sync_blockchain_snapshot(const store::Database& database, EventSink& events, LogSink& log,
                                const SnapshotSettings& settings) {
  QV_TRY_STATUS(clean_up());

  Result<std::string> ip = connected_relay_ip(database);
  if (!ip.ok()) return ip.take_error();

  HttpRequest request;
  request.url = "http://" + *ip + ":" + std::to_string(settings.port) + "/blockchain";
  request.stall_timeout = settings.stall_timeout;
  // A relay that trickles its answer is cut off at the deadline: without a head that is no
  // answer, with one a body that can't be collected.
  request.timeout = settings.answer_deadline;
  const HttpAnswer answer = http_fetch_whole(request, settings.max_answer_bytes);
  const HttpOutcome& outcome = answer.outcome;
  if (outcome.stalled) return Error{std::string(kEndpointStalled)};
  if (outcome.kind == HttpOutcome::Kind::no_answer)
    return Error{"Failed to connect to blockchain endpoint"};
  if (answer.too_large) return Error{std::string(kAnswerTooLarge)};
  if (outcome.kind != HttpOutcome::Kind::answered)
    return Error{"Failed to parse blockchain response"};
  Result<MakeZipRes> response = make_zip_res_from_json(answer.body);
  // The zip name names the extraction folder under "etc": a name whose folder can't be made is
  // refused here, before the zip is fetched.
  if (!response.ok() || !usable_zip_name(response->zip_name))
    return Error{"Failed to parse blockchain response"};
  const std::string folder = snapshot_extraction_folder(response->zip_name);

  // The download keeps a name of the node's own, which the clean-up of the next run removes: a
  // relay that names a new file every time can't leave one zip per run behind, nor choose which
  // file of the data folder is replaced.
  QV_TRY_STATUS(download_snapshot_zip(response->url, kSnapshotZipName, events, settings));
  QV_TRY_STATUS(extract_snapshot(kSnapshotZipName, folder, events, settings.extraction));

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return Error{"Failed to get current directory"};
  const fs::path full = cwd / fs::path(folder);
  QV_TRY_STATUS(emit_status_text(events, "Inserting BSON files from: " + full.string()));
  fs::directory_iterator it(full, ec);
  if (ec) {
    QV_TRY_STATUS(emit_status_text(events, "Error reading directory: " + ec.message()));
    return Error{"Failed to read directory contents"};
  }
  bool found = false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) name.clear();
    QV_TRY_STATUS(emit_status_text(events, "Found file: " + name));
    if (!name.ends_with(".bson") || name == "raddress.bson") continue;
    found = true;
    const std::string collection = strip_all_suffixes(name, ".bson");
    const std::string path = (full / it->path().filename()).string();
    QV_TRY_STATUS(emit_status_text(events, "Processing BSON file: " + path));
    Status restored = restore_bson_file(database, collection, path, events, log);
    if (!restored.ok()) {
      QV_TRY_STATUS(emit_status_text(events, "Error inserting BSON file: " + restored.error()));
      return restored;
    }
    QV_TRY_STATUS(emit_status_text(events, "Inserted BSON file: " + name));
  }
  if (!found) return Error{"No BSON files found in the extracted directory"};
  return emit_status_text(events, "Blockchain inserted to mongodb successfully.");
}

}  // namespace qv::node
