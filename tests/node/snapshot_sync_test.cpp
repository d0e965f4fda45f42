// The snapshot synchronisation end to end against a real relay endpoint and file server on free
// loopback ports (the endpoint's port handed over in the settings), with zips written by
// libarchive, dump files by libbson, and the in-memory database.
#include "node/snapshot_sync.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <optional>

#include "store/database.h"
#include "sync_test_support.h"
#include "test_http_server.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TestHttpServer;
using testing::TestResponse;
using testing::ZipEntry;

// Builds a response whose body arrives in `pieces` chunks of ceil(size / pieces) bytes. For 10
// bytes in 4 pieces the size is (10 + 3) / 4 = 3, giving chunks of 3, 3, 3 and 1. An empty body
// yields no chunks at all, which the download tests use as a zero-length answer.
TestResponse body_of(std::string body, std::size_t pieces = 1) {
  TestResponse response;
  const std::size_t size = (body.size() + pieces - 1) / std::max<std::size_t>(pieces, 1);
  for (std::size_t at = 0; at < body.size(); at += size)
    response.chunks.push_back(body.substr(at, size));
  // A split body gets a 60 ms pause with its chunks, so the client sees several separate reads and
  // reports progress per chunk; a single-chunk body goes out without delay.
  response.pause = std::chrono::milliseconds(pieces > 1 ? 60 : 0);
  return response;
}

// Stores one relay document whose address is `addr`. The sync reads it to pick the host it asks
// for a snapshot, so every test that reaches the network calls this on a fresh in-memory database
// first.
void use_relay(const store::Database& db, const std::string& addr) {
  ASSERT_TRUE(db.collection("relay")
                  .insert_one(store::Document::copy_of(
                      *wire::relay_to_document(chain::Relay{std::nullopt, "w", addr})))
                  .ok());
}

// Collects the int32 field "n" of each document in `collection`, in cursor order, as the tests'
// way of seeing what a restore left. Documents without "n" are skipped, and a cursor error ends
// the list early instead of failing.
std::vector<int> numbers_in(const store::Database& db, std::string_view collection) {
  std::vector<int> out;
  auto cursor = db.collection(collection).find(store::Document{});
  while (true) {
    auto next = cursor->next();
    if (!next.ok() || !next->has_value()) break;
    bson_iter_t it;
    if (bson_iter_init_find(&it, (*next)->bson(), "n")) out.push_back(bson_iter_int32(&it));
  }
  return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

SnapshotSettings settings_for(const TestHttpServer& endpoint) {
  SnapshotSettings settings;
  settings.port = endpoint.port();
  return settings;
}

// Replaces every occurrence of `placeholder`, resuming the search after the inserted value so a
// value that itself contains the placeholder is not rescanned; "ZIP_URL" in {"url":"ZIP_URL"}
// becomes the file server's address.
std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// A relay whose snapshot endpoint answers `make_zip_res`, in which "ZIP_URL" stands for the
// address of its file server, which serves `zip`.
struct Relay {
  // `files` is declared before `endpoint`, so it is constructed first and its base URL already
  // exists when the endpoint's answer is built; swapping the two members would read the URL of an
  // unstarted server. The file server's lambda copies `zip` and `pieces`, so it keeps serving them
  // after the arguments are gone, whatever target is asked.
  Relay(std::string make_zip_res, std::string zip, std::size_t pieces = 1)
      : files("127.0.0.1", 0, [=](const std::string&) { return body_of(zip, pieces); }),
        endpoint("127.0.0.1", 0,
                 [answer = replaced(make_zip_res, "ZIP_URL", files.base_url() + "/snap")](
                     const std::string&) { return body_of(answer); }) {}
  // Only the endpoint's port goes into the settings; the host comes from the relay address stored
  // with use_relay, and the zip's URL comes from the endpoint's answer.
  SnapshotSettings settings() const { return settings_for(endpoint); }
  TestHttpServer files;
  TestHttpServer endpoint;
};

// A loopback port that refuses connections for as long as it lives: bound, never listening, so
// no other program can take it meanwhile.
class RefusingPort {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, and getsockname reads back which
  // one. Since listen is never called, connections to it are refused while the socket stays open,
  // and no other process can bind it meanwhile.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no loopback port to hold");
    // sin_port holds network byte order, hence ntohs before storing it.
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, so the refusal lasts only as long as this object.
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Goes through a file in the working directory because the zip writer writes to a path; the file
// is removed right after, so it never shows up among the working directory's zips. A failed write
// is recorded, but the test goes on with whatever bytes were read.
std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  const std::string path = "fixture.tmp";
  EXPECT_TRUE(testing::write_zip(path, entries));
  std::string bytes = testing::read_file(path);
  fs::remove(path);
  return bytes;
}

// The working directory starts with an old dump folder and four zips whose names differ only in
// case or stem, to show which leftovers a run removes and which it keeps.
TEST(SyncBlockchainSnapshot, RestoresEveryDumpFileOfTheRelaysSnapshot) {
  testing::TempWorkingDir dir;
  fs::create_directories("etc/dump/old/Quorvelane");
  testing::write_file("etc/dump/old/Quorvelane/stale.bson", "x");
  for (const char* name : {"Quorvelane.zip", "Quorvelane-2.zip", "quorvelane.zip", "other.zip"})
    testing::write_file(name, "old");
  // The relay's zip mixes a folder entry, dump files, a dump that is always skipped, a metadata
  // file and a name ending in ".bson.bson". persons.bson is stored uncompressed while the rest use
  // the writer's default method, so one snapshot carries two methods.
  const std::string zip = zip_bytes(
      {{"dump/Quorvelane/", "", ZipEntry::Kind::folder},
       {"dump/Quorvelane/Blocks.bson", testing::bson_dump({1, 2})},
       {"dump/Quorvelane/Blocks.metadata.json", "{}"},
       {"dump/Quorvelane/raddress.bson", testing::bson_dump({9})},
       {"dump/Quorvelane/persons.bson", testing::bson_dump({3}), ZipEntry::Kind::file, "store"},
       {"dump/Quorvelane/x.bson.bson", testing::bson_dump({4})}});
  Relay relay(R"({"status":"ok","url":"ZIP_URL","zip_name":"Quorvelane-7.zip"})", zip);
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001/p2p/x");
  // The persons collection already holds n = 77; after the run it holds only 3, which shows that a
  // restore replaces a collection instead of appending to it.
  ASSERT_TRUE(
      db.collection("persons").insert_one(*store::Document::from_json(R"({"n": 77})")).ok());
  testing::RecordingEvents events;
  testing::RecordingLog log;

  const Status result = sync_blockchain_snapshot(db, events, log, relay.settings());
  ASSERT_TRUE(result.ok()) << result.error();
  // Exactly one request each: the endpoint is asked on "/blockchain", and the file server on the
  // path taken from the answer's url.
  EXPECT_EQ(relay.endpoint.targets(), std::vector<std::string>{"/blockchain"});
  EXPECT_EQ(relay.files.targets(), std::vector<std::string>{"/snap"});
  EXPECT_EQ(numbers_in(db, "Blocks"), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers_in(db, "persons"), std::vector<int>{3});  // replaced, not added to
  EXPECT_EQ(numbers_in(db, "x"), std::vector<int>{4});
  // raddress.bson is listed among the found files but never restored, so its collection stays
  // empty.
  EXPECT_TRUE(numbers_in(db, "raddress").empty());
  EXPECT_TRUE(log.lines.empty());

  EXPECT_FALSE(fs::exists("etc/dump/old"));
  EXPECT_FALSE(fs::exists("Quorvelane.zip"));
  EXPECT_FALSE(fs::exists("Quorvelane-2.zip"));
  EXPECT_TRUE(fs::exists("quorvelane.zip"));
  EXPECT_TRUE(fs::exists("other.zip"));
  // Kept under the node's own name, never under the relay's.
  EXPECT_EQ(testing::read_file(std::string(kSnapshotZipName)), zip);
  EXPECT_FALSE(fs::exists("Quorvelane-7.zip"));

  const auto statuses = events.statuses();
  // The extraction folder comes from the relay's zip_name stem, "Quorvelane-7", under etc/dump in
  // the temporary working directory; the zip's own "dump/Quorvelane/" prefix does not appear in
  // the restored paths.
  const std::string full = (dir.path() / "etc/dump/Quorvelane-7/Quorvelane").string();
  EXPECT_EQ(statuses.back(), "Blockchain inserted to mongodb successfully.");
  for (const std::string& expected : std::vector<std::string>{
           "Downloading Blockchain...100%", "Blockchain downloaded.",
           "Extracting zip file: Quorvelane-snapshot.zip", "Zip File Of Blockchain Extracted",
           "Inserting BSON files from: " + full, "Found file: Blocks.metadata.json",
           "Found file: raddress.bson", "Processing BSON file: " + full + "/Blocks.bson",
           "Running mongorestore command...", "Using absolute path: " + full + "/Blocks.bson",
           "Successfully restored BSON file", "Inserted BSON file: Blocks.bson",
           "Inserted BSON file: x.bson.bson"})
    EXPECT_TRUE(contains(statuses, expected)) << expected;
  EXPECT_FALSE(contains(statuses, "Processing BSON file: " + full + "/raddress.bson"));
  // Three restores succeed: Blocks.bson, persons.bson and x.bson.bson. The metadata file and
  // raddress.bson are only listed.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Successfully restored BSON file"), 3);
}

// One server answers every request with whatever `answer` holds at that moment, so each case swaps
// the body in place and reruns the sync against the same database.
TEST(SyncBlockchainSnapshot, AnswersThatAreNotUsable) {
  testing::TempWorkingDir dir;
  std::string answer;
  TestHttpServer server("127.0.0.1", 0, [&answer](const std::string&) { return body_of(answer); });
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  // Answers that lack status, carry a zip_name with a path separator or one that is empty or "..",
  // come as a two-element array, or are not JSON at all are refused as unparsable. The last two
  // cases parse and go on to a download that fails to connect.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"u","zip_name":"s.zip"})", "Failed to parse blockchain response"},
      {R"({"status":"","url":"u","zip_name":"../s.zip"})", "Failed to parse blockchain response"},
      {R"({"status":"","url":"u","zip_name":"a\\b.zip"})", "Failed to parse blockchain response"},
      {R"({"status":"","url":"u","zip_name":""})", "Failed to parse blockchain response"},
      {R"({"status":"","url":"u","zip_name":".."})", "Failed to parse blockchain response"},
      {R"(["s","u"])", "Failed to parse blockchain response"},
      {"<html>busy</html>", "Failed to parse blockchain response"},
      // The relay's status is never looked at; the download then gets no answer from a loopback
      // port where nothing listens.
      {R"({"status":"error","url":"http://127.0.0.1:9/s.zip","zip_name":"s.zip"})",
       "Request Problem For Download-(tools/downloader-35)"},
      {R"(["error","http://127.0.0.1:9/s.zip","s.zip"])",
       "Request Problem For Download-(tools/downloader-35)"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    answer = body;
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings_for(server));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), expected);
  }
  // The failed download left its empty zip behind, under the node's name.
  EXPECT_EQ(testing::read_file(std::string(kSnapshotZipName)), "");
  // Neither the plain "s.zip" nor the escaping "../s.zip" from the answers ever became a file
  // path.
  EXPECT_FALSE(fs::exists("s.zip"));
  EXPECT_FALSE(fs::exists("../s.zip"));
}

// The zip name's stem becomes a folder under "etc/dump": a stem that is no folder name of its own,
// or that is longer than a file name may be, is refused before the zip is ever requested.
TEST(SyncBlockchainSnapshot, AZipNameWhoseFolderCantBeMadeIsRefusedBeforeTheDownload) {
  // Every case answers with the same zip URL on this server and only zip_name changes.
  // `zip_requests` counts hits on any target other than "/blockchain", which shows whether a run
  // got past the name check.
  testing::TempWorkingDir dir;
  const std::string zip = zip_bytes({{"dump/Quorvelane/Blocks.bson", testing::bson_dump({1})}});
  std::string answer;
  // Atomic because the server's handler thread increments it while the test thread resets and
  // reads it.
  std::atomic<int> zip_requests = 0;
  TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
    if (target == "/blockchain") return body_of(answer);
    ++zip_requests;
    return body_of(zip);
  });
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  // The node takes NAME_MAX when the file system doesn't tell its own limit.
  const long name_max = ::pathconf(".", _PC_NAME_MAX);
  // pathconf returns -1 when the file system gives no limit or the call fails; NAME_MAX is then
  // used, as the node does.
  const std::size_t longest = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  struct Case {
    std::string zip_name;
    bool usable;
  };
  // Stems come from dropping every trailing ".zip": "..zip" and "..zip.zip" leave ".", "...zip"
  // leaves "..", and longest + 1 letters are too long with or without the suffix. A stem of
  // exactly `longest` letters still fits, "..." is an ordinary name, and ".zip" leaves an empty
  // stem.
  const std::vector<Case> cases = {
      {"...zip", false},  // the stem ".." would put the files in etc/Quorvelane
      {"..zip", false},
      {"..zip.zip", false},
      {std::string(longest + 1, 's') + ".zip", false},
      {std::string(longest + 1, 's'), false},
      {std::string(300, 's') + ".zip", false},
      {std::string(longest, 's') + ".zip", true},
      {"....zip", true},  // the stem "..." is a name like any other
      {".zip", true},     // no stem: etc/dump//Quorvelane
  };
  for (const Case& c : cases) {
    // The trace shows only the first 12 characters plus the length, since some names run past the
    // file-name limit.
    SCOPED_TRACE(c.zip_name.substr(0, 12) + " (" + std::to_string(c.zip_name.size()) + " bytes)");
    // The answer is built by hand so that zip_name can be any string, including ones without a
    // ".zip" suffix.
    answer = R"({"status":"","url":")" + server.base_url() + R"(/snap","zip_name":")" + c.zip_name +
             "\"}";
    zip_requests = 0;
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings_for(server));
    if (c.usable) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(zip_requests, 1);
      // A usable name must both fetch the zip once and leave Blocks.bson in the folder that
      // snapshot_extraction_folder derives from that same name.
      EXPECT_TRUE(fs::exists(snapshot_extraction_folder(c.zip_name) + "/Blocks.bson"));
      continue;
    }
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), "Failed to parse blockchain response");
    }
    // For a refused name nothing may have happened at all: no zip request, no status event, no zip
    // file and no "etc" folder.
    EXPECT_EQ(zip_requests, 0);
    EXPECT_TRUE(events.events.empty());
    EXPECT_FALSE(fs::exists(kSnapshotZipName));
    EXPECT_FALSE(fs::exists("etc"));
  }
}

// The first call uses default settings; with no relay stored it fails before any connection, so
// the default port is never tried.
TEST(SyncBlockchainSnapshot, FailuresBeforeTheDownload) {
  testing::TempWorkingDir dir;
  testing::RecordingEvents events;
  testing::RecordingLog log;
  const store::Database empty = store::open_memory_database();
  EXPECT_EQ(sync_blockchain_snapshot(empty, events, log).error(),
            "There is no any Relay in Database!");
  // Both addresses fail to connect. The ip4 one reaches the refusing port, and the dns4 one yields
  // an empty host (see ConnectedRelayIp), which still reports a connection failure and not a
  // different error.
  const RefusingPort refusing;
  SnapshotSettings settings;
  settings.port = refusing.port();
  for (const std::string addr : {"/ip4/127.0.0.1/tcp/4001", "/dns4/host/tcp/1"}) {
    const store::Database db = store::open_memory_database();
    use_relay(db, addr);
    EXPECT_EQ(sync_blockchain_snapshot(db, events, log, settings).error(),
              "Failed to connect to blockchain endpoint")
        << addr;
  }
  // None of these failures emits a status event, so progress events start only once an endpoint
  // has answered.
  EXPECT_TRUE(events.events.empty());
}

TEST(SyncBlockchainSnapshot, ASnapshotWithoutDumpFiles) {
  testing::TempWorkingDir dir;
  // The zip holds only a dump that is always skipped and a metadata file, both at the zip's top
  // level. The run lists them and then fails before any restore begins.
  Relay relay(
      R"({"status":"","url":"ZIP_URL","zip_name":"s.zip"})",
      zip_bytes({{"raddress.bson", testing::bson_dump({1})}, {"Blocks.metadata.json", "{}"}}));
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  testing::RecordingEvents events;
  testing::RecordingLog log;
  EXPECT_EQ(sync_blockchain_snapshot(db, events, log, relay.settings()).error(),
            "No BSON files found in the extracted directory");
  const auto statuses = events.statuses();
  EXPECT_TRUE(contains(statuses, "Found file: raddress.bson"));
  EXPECT_TRUE(contains(statuses, "Found file: Blocks.metadata.json"));
  EXPECT_FALSE(contains(statuses, "Running mongorestore command..."));
  EXPECT_FALSE(contains(statuses, "Blockchain inserted to mongodb successfully."));
  EXPECT_TRUE(numbers_in(db, "raddress").empty());
}

TEST(SyncBlockchainSnapshot, AFailedRestoreIsLoggedAndStopsTheLoop) {
  testing::TempWorkingDir dir;
  // Dropping the last byte leaves a dump the restore can't read, while a.bson and c.bson around it
  // stay sound.
  std::string truncated = testing::bson_dump({5});
  truncated.pop_back();
  Relay relay(R"({"status":"","url":"ZIP_URL","zip_name":"s.zip"})",
              zip_bytes({{"a.bson", testing::bson_dump({1})},
                         {"b.bson", truncated},
                         {"c.bson", testing::bson_dump({3})}}));
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  testing::RecordingEvents events;
  testing::RecordingLog log;
  EXPECT_EQ(sync_blockchain_snapshot(db, events, log, relay.settings()).error(),
            "Failed to restore BSON file");
  // The failure writes exactly one non-empty log line, and the last status repeats the error after
  // "Error inserting BSON file: ".
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_FALSE(log.lines[0].empty());
  const auto statuses = events.statuses();
  EXPECT_EQ(statuses.back(), "Error inserting BSON file: Failed to restore BSON file");
  EXPECT_TRUE(numbers_in(db, "b").empty());
}

TEST(SyncBlockchainSnapshot, AnExtractionThatWouldFillTheDiskEndsTheRunBeforeTheRestore) {
  testing::TempWorkingDir dir;
  // Mounting a tiny tmpfs needs privileges, so where that is denied the test is skipped and does
  // not fail.
  testing::SmallFileSystem disk(dir.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // The zip fits the disk with room to spare; what it inflates to does not.
  ASSERT_TRUE(testing::write_zeros_zip("zeros.zip", {{"Blocks.bson", std::uint64_t{256} << 20}}));
  Relay relay(R"({"status":"","url":"ZIP_URL","zip_name":"s.zip"})",
              testing::read_file("zeros.zip"));
  fs::current_path(dir.path() / "disk");
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  SnapshotSettings settings = relay.settings();
  // With a 1 MiB margin, extraction must stop while at least that much of the disk is still free.
  settings.extraction.free_space_margin = 1 << 20;
  testing::RecordingEvents events;
  testing::RecordingLog log;
  // The download finishes, extraction is refused, and the restore is never reached, so no
  // extracted file remains and the Blocks collection stays empty.
  EXPECT_EQ(sync_blockchain_snapshot(db, events, log, settings).error(), kNotEnoughDiskSpace);
  EXPECT_TRUE(contains(events.statuses(), "Blockchain downloaded."));
  EXPECT_FALSE(contains(events.statuses(), "Zip File Of Blockchain Extracted"));
  EXPECT_FALSE(contains(events.statuses(), "Running mongorestore command..."));
  EXPECT_TRUE(numbers_in(db, "Blocks").empty());
  EXPECT_FALSE(fs::exists("etc/dump/s/Quorvelane/Blocks.bson"));
}

// The regular files anywhere under `folder`.
std::vector<std::string> files_under(const fs::path& folder) {
  // An error opening or walking the folder ends the list quietly, so a folder that was never
  // created yields an empty vector and no exception.
  std::vector<std::string> files;
  std::error_code missing;
  for (fs::recursive_directory_iterator it(folder, missing), end; !missing && it != end; ++it)
    if (it->is_regular_file()) files.push_back(it->path().string());
  return files;
}

// Returns 0, 1, ..., n-1; count_to(3) is {0, 1, 2}.
std::vector<int> count_to(int n) {
  std::vector<int> numbers(n);
  for (int i = 0; i < n; ++i) numbers[i] = i;
  return numbers;
}

// A relay whose snapshot endpoint names "s.zip" and serves whatever `zip` holds at the time.
struct SwitchingRelay {
  // `server` is declared before `answer`, so it exists when `answer` reads its base URL. The
  // handler reads `answer` and `zip` through `this` at request time, so assigning `zip` between
  // runs changes what the next download gets.
  SwitchingRelay()
      : server("127.0.0.1", 0,
               [this](const std::string& target) {
                 return body_of(target == "/blockchain" ? answer : zip);
               }),
        answer(R"({"status":"","url":")" + server.base_url() + R"(/snap","zip_name":"s.zip"})") {}
  TestHttpServer server;
  std::string answer;
  std::string zip;
};

// The zip with its central directory's records in the reverse order, so that the directory no
// longer follows the entries' order in the file.
std::string with_directory_reversed(const std::string& zip) {
  // Locates the first central-directory record and the end-of-directory record by their
  // signatures; everything between them is the directory.
  const std::size_t start = zip.find("PK\x01\x02");
  const std::size_t end = zip.rfind("PK\x05\x06");
  std::vector<std::string> records;
  // Each record's length is its fixed 46-byte head plus three variable lengths stored in that head
  // as 2-byte little-endian numbers. Walking by those lengths splits the directory into whole
  // records.
  for (std::size_t at = start; at < end;) {
    const std::size_t size = 46 + testing::get_le_at(zip, at + 28, 2) +
                             testing::get_le_at(zip, at + 30, 2) +
                             testing::get_le_at(zip, at + 32, 2);
    records.push_back(zip.substr(at, size));
    at += size;
  }
  std::string out = zip.substr(0, start);
  for (auto record = records.rbegin(); record != records.rend(); ++record) out += *record;
  // The directory keeps its size and starting offset, so the end record after it needs no change;
  // only the order of the records differs.
  return out + zip.substr(end);
}

// Reads a fixture from QV_NODE_TEST_DATA. An empty result means the fixture was not found, which
// is flagged without stopping the test.
std::string committed_zip(const std::string& name) {
  const std::string zip = testing::read_file(fs::path(QV_NODE_TEST_DATA) / name);
  EXPECT_FALSE(zip.empty()) << name;
  return zip;
}

// A snapshot restores the same whatever compression method each entry has among those zip
// archivers use: stored, deflate, deflate64, bzip2, lzma and zstd. An empty collection dumps to
// an empty file, which lzma writers encode as a short stream of its own.
TEST(SyncBlockchainSnapshot, RestoresASnapshotInEveryCompressionMethod) {
  testing::TempWorkingDir dir;
  // Every case carries the same three entries under one method: 300 blocks, 3 persons and an empty
  // dump.
  const auto entries = [](const std::string& method) {
    return std::vector<ZipEntry>{
        {"dump/snap/Quorvelane/Blocks.bson", testing::bson_dump(count_to(300)),
         ZipEntry::Kind::file, method},
        {"dump/snap/Quorvelane/persons.bson", testing::bson_dump(count_to(3)), ZipEntry::Kind::file,
         method},
        {"dump/snap/Quorvelane/Empty.bson", "", ZipEntry::Kind::file, method}};
  };
  struct Case {
    std::string what;
    std::string zip;
  };
  // zstd frames may follow one another in one entry.
  std::vector<ZipEntry> two_frames = entries("zstd");
  // Each entry's data is split at its midpoint and each half compressed as its own zstd frame,
  // placed in `raw` so that the zip carries the two frames back to back; for the empty dump both
  // halves are empty.
  for (ZipEntry& e : two_frames) {
    const std::size_t half = e.data.size() / 2;
    e.raw = testing::compressed_for_zip(e.data.substr(0, half), "zstd") +
            testing::compressed_for_zip(e.data.substr(half), "zstd");
  }
  // Hostile headers around sound deflate64 data: a local header whose sizes say "in the zip64
  // field" while that field claims 16 bytes of an 8-byte extra area, and a central record whose
  // disk number says the same of a zip64 field claiming 4 bytes of a 5-byte area. Neither field
  // is needed, so the snapshot restores.
  std::string saturated_local = testing::zip_of(entries("deflate64"));
  std::string saturated_disk = saturated_local;
  {
    std::vector<ZipEntry> odd = entries("deflate64");
    odd[0].local_extra = "\x01\x00\x10\x00\xAA\xAA\xAA\xAA"s;
    saturated_local = testing::zip_of(odd);
    const std::size_t local = saturated_local.find("PK\x03\x04");
    testing::put_le_at(saturated_local, local + 18, 0xFFFFFFFF, 4);
    testing::put_le_at(saturated_local, local + 22, 0xFFFFFFFF, 4);
    odd = entries("deflate64");
    odd[0].central_extra = "\x01\x00\x04\x00\xAA"s;
    saturated_disk = testing::zip_of(odd);
    testing::put_le_at(saturated_disk, saturated_disk.find("PK\x01\x02") + 34, 0xFFFF, 2);
  }
  // The libarchive cases go through zip_bytes. The rest come from zip_of, whose second argument
  // adds zip64 fields, or from committed fixtures written by other archivers.
  const std::vector<Case> cases = {
      {"stored, data descriptors (libarchive)", zip_bytes(entries("store"))},
      {"deflate, data descriptors (libarchive)", zip_bytes(entries("deflate"))},
      {"deflate, zip64 fields", testing::zip_of(entries("deflate"), true)},
      {"deflate, directory out of file order",
       with_directory_reversed(testing::zip_of(entries("deflate")))},
      {"deflate64 (7-Zip)", committed_zip("snapshot-deflate64.zip")},
      {"deflate64, literals only", testing::zip_of(entries("deflate64"))},
      {"deflate64, saturated local sizes", saturated_local},
      {"deflate64, saturated disk number", saturated_disk},
      {"bzip2", testing::zip_of(entries("bzip2"))},
      {"lzma (Python's zipfile)", committed_zip("snapshot-lzma.zip")},
      {"lzma without end marker (7-Zip)", committed_zip("snapshot-lzma-7zip.zip")},
      {"lzma, zip64 fields", testing::zip_of(entries("lzma"), true)},
      {"zstd", testing::zip_of(entries("zstd"))},
      {"zstd in two frames", testing::zip_of(two_frames)},
  };
  // A single relay and database serve all cases; only `relay.zip` changes between them.
  SwitchingRelay relay;
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Before each case the three collections are reset to a single n = 77 document, so a passing
    // case proves the restore replaced them. The empty dump must leave "Empty" with nothing at
    // all.
    for (const std::string_view collection : {"Blocks", "persons", "Empty"}) {
      ASSERT_TRUE(db.collection(collection).drop().ok());
      ASSERT_TRUE(
          db.collection(collection).insert_one(*store::Document::from_json(R"({"n": 77})")).ok());
    }
    relay.zip = c.zip;
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings_for(relay.server));
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(numbers_in(db, "Blocks"), count_to(300));
    EXPECT_EQ(numbers_in(db, "persons"), count_to(3));
    EXPECT_EQ(numbers_in(db, "Empty"), std::vector<int>{});
  }
}

// A snapshot with an entry that can't be read whole fails: nothing of it is restored, the
// collections keep what they held, and no extracted file stays behind. That holds for damaged
// data, whatever the method, and for a local header that can't be read, which would otherwise
// drop its dump file from the restore.
TEST(SyncBlockchainSnapshot, AnEntryThatCantBeReadFailsTheRunAndRestoresNothing) {
  // Every case must fail, leave both collections at their seeded n = 77, and leave no extracted
  // file under etc.
  testing::TempWorkingDir dir;
  // Blocks.bson comes first, so a damaged persons.bson has a written file to take away again.
  const std::string sound =
      zip_bytes({{"dump/Quorvelane/Blocks.bson", testing::bson_dump(count_to(1000))},
                 {"dump/Quorvelane/persons.bson", testing::bson_dump({3})}});
  const std::string blocks = "dump/Quorvelane/Blocks.bson";
  const std::string persons = "dump/Quorvelane/persons.bson";
  // Applies one kind of damage to one named entry of a copy of the zip. An entry that can't be
  // found is flagged, and the zip comes back unchanged.
  const auto damaged = [](std::string zip, const std::string& entry, testing::Damage damage,
                          std::string_view content = {}) {
    EXPECT_TRUE(testing::damage_entry(zip, entry, damage, content)) << entry;
    return zip;
  };
  const std::string deflate64 = committed_zip("snapshot-deflate64.zip");
  const std::string deflate64_blocks = "dump/snap/Quorvelane/Blocks.bson";
  const std::string deflate64_content = testing::bson_dump(count_to(300));
  // zstd reads a byte after the frame as the start of another, which never comes.
  const std::string blocks_dump = testing::bson_dump(count_to(1000));
  // The persons entry stays sound, so the failure can only come from the byte after the Blocks
  // frame.
  const std::string trailing_byte =
      testing::zip_of({{blocks, blocks_dump, ZipEntry::Kind::file, "zstd",
                        testing::compressed_for_zip(blocks_dump, "zstd") + "\x28"},
                       {persons, testing::bson_dump({3}), ZipEntry::Kind::file, "zstd"}});
  struct Case {
    std::string what;
    std::string zip;
    // Most cases expect kSnapshotDamaged; only the overlong name expects kSnapshotWriteFailed.
    std::string_view error = kSnapshotDamaged;
  };
  const std::vector<Case> cases = {
      {"changed CRC-32", damaged(sound, blocks, testing::Damage::crc)},
      {"changed deflated data", damaged(sound, blocks, testing::Damage::data)},
      {"a deflate stream broken at its first byte",
       damaged(sound, blocks, testing::Damage::first_byte)},
      {"a deflate stream cut off", damaged(sound, blocks, testing::Damage::cut_off)},
      {"understated size", damaged(sound, blocks, testing::Damage::understated)},
      {"changed deflate64 data", damaged(deflate64, deflate64_blocks, testing::Damage::data)},
      {"deflate64 data longer than declared, with a matching CRC-32",
       damaged(deflate64, deflate64_blocks, testing::Damage::first_half, deflate64_content)},
      {"deflate64 data shorter than declared, with its CRC-32",
       damaged(deflate64, deflate64_blocks, testing::Damage::overstated)},
      {"a deflate64 stream cut off",
       damaged(deflate64, deflate64_blocks, testing::Damage::cut_off)},
      {"zstd with a trailing byte", trailing_byte},
      {"a broken local header after the first file",
       damaged(sound, persons, testing::Damage::local_signature)},
      {"a local header past the end of the file",
       damaged(sound, persons, testing::Damage::offset_past_end)},
      {"a local header whose data runs past the end",
       damaged(sound, persons, testing::Damage::data_past_end)},
      {"a name too long for the file system",
       zip_bytes({{blocks, testing::bson_dump(count_to(1000))},
                  {"dump/Quorvelane/" + std::string(300, 'p') + ".bson", testing::bson_dump({3})}}),
       kSnapshotWriteFailed},
  };
  SwitchingRelay relay;
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  // Seeding both collections once is enough, since every case must leave them unchanged.
  for (const std::string_view collection : {"Blocks", "persons"})
    ASSERT_TRUE(
        db.collection(collection).insert_one(*store::Document::from_json(R"({"n": 77})")).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.zip = c.zip;
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings_for(relay.server));
    EXPECT_FALSE(result.ok());
    if (!result.ok()) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_FALSE(contains(events.statuses(), "Zip File Of Blockchain Extracted"));
    EXPECT_FALSE(contains(events.statuses(), "Running mongorestore command..."));
    EXPECT_EQ(numbers_in(db, "Blocks"), std::vector<int>{77});
    EXPECT_EQ(numbers_in(db, "persons"), std::vector<int>{77});
    // No regular file may remain anywhere under etc, not even the Blocks.bson extracted before the
    // damaged entry was reached.
    EXPECT_EQ(files_under("etc"), std::vector<std::string>{});
  }
  // After all the failures the sound zip still restores in full, so a failed run leaves nothing
  // that blocks the next one.
  relay.zip = sound;
  testing::RecordingEvents events;
  testing::RecordingLog log;
  const Status result = sync_blockchain_snapshot(db, events, log, settings_for(relay.server));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(numbers_in(db, "Blocks"), count_to(1000));
  EXPECT_EQ(numbers_in(db, "persons"), std::vector<int>{3});
}

// The files of the data folder whose names an answer carries.
std::vector<std::string> zips_in(const fs::path& folder) {
  // Keeps only names whose extension is exactly ".zip", sorted so the result compares equal
  // whatever order the directory lists them in.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".zip") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whatever zip_name says, the download is written under the node's own name: the node's files
// and the user's stay as they were, and the name gives only the extraction folder.
TEST(SyncBlockchainSnapshot, TheRelaysZipNameWritesNoFileOfTheDataFolder) {
  testing::TempWorkingDir dir;
  std::string answer;
  const std::string zip = zip_bytes({{"dump/Quorvelane/Blocks.bson", testing::bson_dump({1})}});
  TestHttpServer server("127.0.0.1", 0, [&answer, &zip](const std::string& target) {
    return body_of(target == "/blockchain" ? answer : zip);
  });
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  // `kept` holds files the node or its user already has in the data folder, and each in turn is
  // given as zip_name; "fresh-1.zip" tries a name that doesn't exist yet.
  const std::vector<std::string> kept = {"Quorvelane.db", "quorvelane.log", "Quorvelane.db-wal",
                                         ".profile"};
  for (const std::string& name : kept) testing::write_file(name, "the node's own data");
  for (const std::string name :
       {"Quorvelane.db", "quorvelane.log", "Quorvelane.db-wal", ".profile", "fresh-1.zip"}) {
    SCOPED_TRACE(name);
    answer = R"({"status":"","url":")" + server.base_url() + R"(/snap","zip_name":")" +
             std::string(name) + "\"}";
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings_for(server));
    ASSERT_TRUE(result.ok()) << result.error();
    for (const std::string& file : kept) EXPECT_EQ(testing::read_file(file), "the node's own data");
    // Only one zip ever exists in the folder, the node's own, whichever name the answer gave.
    EXPECT_EQ(zips_in("."), std::vector<std::string>{std::string(kSnapshotZipName)});
    // The name still decides where extraction goes.
    EXPECT_TRUE(fs::exists(snapshot_extraction_folder(name) + "/Blocks.bson"));
    EXPECT_EQ(numbers_in(db, "Blocks"), std::vector<int>{1});
  }
}

// A relay that names a fresh file every run, with sound snapshots and with ones that are no zip,
// on a disk that holds two runs' worth: every run finds the room that the last one had, and at
// most one zip is ever left.
TEST(SyncBlockchainSnapshot, RunsUnderFreshNamesLeaveOneZipOnASmallDisk) {
  // Odd runs serve a sound zip and even runs serve bytes that are no zip. Each run's answer names
  // a different file, yet each run must succeed or fail on its own terms and leave a single zip.
  testing::TempWorkingDir dir;
  testing::SmallFileSystem disk(dir.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr std::size_t kMiB = 1 << 20;
  // 24 MiB that do not compress: a run takes 48 MiB with its extracted copy.
  std::string noise(24 * kMiB, '\0');
  // Shift-and-xor steps fill the padding with bytes that won't compress, so the stored entry keeps
  // the zip at about 24 MiB.
  std::uint64_t state = 88172645463325252ULL;
  for (char& byte : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  const std::string sound =
      zip_bytes({{"dump/Quorvelane/Blocks.bson", testing::bson_dump({1, 2})},
                 {"dump/Quorvelane/padding.bin", noise, ZipEntry::Kind::file, "store"}});
  // Atomic because the handler reads `run` on the server thread to pick the file name and the
  // body.
  std::atomic<int> run = 0;
  std::string base_url;  // set before the first request
  TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
    // Odd runs get the sound zip; even runs get the raw noise, which is no zip.
    if (target != "/blockchain") return body_of(run % 2 == 1 ? sound : noise);
    // Each run's answer names "junk-<run>.zip" both as the url path and as zip_name, so no name
    // repeats.
    const std::string name = "junk-" + std::to_string(run.load()) + ".zip";
    return body_of(R"({"status":"","url":")" + base_url + "/" + name + R"(","zip_name":")" + name +
                   "\"}");
  });
  base_url = server.base_url();
  fs::current_path(dir.path() / "disk");
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  SnapshotSettings settings = settings_for(server);
  settings.extraction.free_space_margin = kMiB;
  // If any run left its zip or extracted copy behind, the disk could not hold the next sound run,
  // and that run would fail.
  for (run = 1; run <= 6; ++run) {
    SCOPED_TRACE(run.load());
    testing::RecordingEvents events;
    testing::RecordingLog log;
    const Status result = sync_blockchain_snapshot(db, events, log, settings);
    if (run % 2 == 1) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(numbers_in(db, "Blocks"), (std::vector<int>{1, 2}));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Invalid zip file format");
    }
    // The only zip after each run is the node's own, sized like this run's download, so the
    // previous run's file was replaced. A missing file makes file_size return its error value,
    // which matches neither size.
    EXPECT_EQ(zips_in("."), std::vector<std::string>{std::string(kSnapshotZipName)});
    std::error_code missing;
    EXPECT_EQ(fs::file_size(kSnapshotZipName, missing), run % 2 == 1 ? sound.size() : noise.size());
  }
}

TEST(SyncBlockchainSnapshot, BoundsTheAnswerBody) {
  testing::TempWorkingDir dir;
  TestResponse response;
  TestHttpServer server("127.0.0.1", 0, [&response](const std::string&) { return response; });
  const store::Database db = store::open_memory_database();
  use_relay(db, "/ip4/127.0.0.1/tcp/4001");
  SnapshotSettings limits = settings_for(server);
  limits.stall_timeout = std::chrono::seconds(1);
  // A usable answer padded with blanks to exactly the limit, then one byte more.
  const RefusingPort refusing;
  const std::string usable = R"({"status":"","url":"http://127.0.0.1:)" +
                             std::to_string(refusing.port()) + R"(/x","zip_name":"s.zip"})";
  // The padding subtracts usable.size() from the limit, which needs a limit at least as long as
  // the usable answer.
  const std::string at_limit = usable + std::string(limits.max_answer_bytes - usable.size(), ' ');
  struct Case {
    std::string body;
    bool declare_length;
    std::string_view expected;
  };
  // The at-limit answer is accepted and fails only later, when connecting to the refusing port.
  // One extra byte is refused as too large both when the length is declared up front and when it
  // isn't, so the bytes are also counted as they arrive.
  for (const Case& c : {Case{at_limit, true, "Request Problem For Download-(tools/downloader-35)"},
                        Case{at_limit + " ", true, kAnswerTooLarge},
                        Case{at_limit + " ", false, kAnswerTooLarge}}) {
    SCOPED_TRACE(c.body.size());
    // Four chunks with pauses, so the body arrives over several reads.
    response = body_of(c.body, 4);
    response.declare_length = c.declare_length;
    testing::RecordingEvents events;
    testing::RecordingLog log;
    EXPECT_EQ(sync_blockchain_snapshot(db, events, log, limits).error(), c.expected);
  }
  // A relay that sends the head of its answer and then nothing for longer than the limit.
  response = body_of(usable);
  response.pause = std::chrono::milliseconds(3000);
  testing::RecordingEvents events;
  testing::RecordingLog log;
  EXPECT_EQ(sync_blockchain_snapshot(db, events, log, limits).error(), kEndpointStalled);
}

TEST(SyncBlockchainSnapshot, GivesUpOnARelayThatTrickles) {
  // Two bytes a second: never a stall, and never done in a useful time.
  const auto trickled = [](const std::string& body) {
    TestResponse response;
    for (std::size_t at = 0; at < body.size(); at += 2)
      response.chunks.push_back(body.substr(at, 2));
    response.pause = std::chrono::milliseconds(1000);
    return response;
  };
  struct Case {
    std::string trickled_target;
    std::chrono::milliseconds answer_deadline;
    std::uint64_t min_download_rate;
    std::string expected;
  };
  // A trickled answer of some 60 bytes at two bytes a second far outlasts 1.5 s, so the run ends
  // with the parse error. The 40-byte zip would take 20 s, well inside 120 s, but 2 bytes a second
  // is below the 1000-byte minimum over a 1 s window.
  const std::vector<Case> cases = {
      {"/blockchain", std::chrono::milliseconds(1500), 16 * 1024,
       "Failed to parse blockchain response"},
      {"/snap", std::chrono::milliseconds(120'000), 1000, "Snapshot download broke off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trickled_target);
    // Each case gets a fresh working directory and server, so the file check sees only that case's
    // download.
    testing::TempWorkingDir dir;
    std::string answer;
    TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
      const std::string body =
          target == "/blockchain" ? answer : "forty bytes that never become a zip file";
      return target == c.trickled_target ? trickled(body) : body_of(body);
    });
    answer = R"({"status":"","url":")" + server.base_url() + R"(/snap","zip_name":"s.zip"})";
    const store::Database db = store::open_memory_database();
    use_relay(db, "/ip4/127.0.0.1/tcp/4001");
    SnapshotSettings settings = settings_for(server);
    settings.answer_deadline = c.answer_deadline;
    settings.min_download_rate = c.min_download_rate;
    settings.download_rate_window = std::chrono::seconds(1);
    testing::RecordingEvents events;
    testing::RecordingLog log;
    EXPECT_EQ(sync_blockchain_snapshot(db, events, log, settings).error(), c.expected);
    // A trickled answer ends the run before the zip is asked for; a trickled zip is removed.
    const bool downloaded = c.trickled_target == "/snap";
    EXPECT_EQ(server.targets(), downloaded ? (std::vector<std::string>{"/blockchain", "/snap"})
                                           : std::vector<std::string>{"/blockchain"});
    if (downloaded) {
      EXPECT_FALSE(fs::exists(kSnapshotZipName));
    }
  }
}

// Every target gets the same 1000-byte body in four chunks, except "/stall", which gets one chunk
// and a 3 s pause.
TEST(DownloadSnapshotZip, BoundsTheSizeAndGivesUpOnAStall) {
  testing::TempWorkingDir dir;
  const std::string body(1000, 'z');
  TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
    TestResponse response = body_of(body, target == "/stall" ? 1 : 4);
    if (target == "/stall") response.pause = std::chrono::milliseconds(3000);
    return response;
  });
  SnapshotSettings limits;
  limits.stall_timeout = std::chrono::seconds(1);
  limits.max_zip_bytes = 999;
  testing::RecordingEvents events;
  // One byte over max_zip_bytes fails with kZipTooLarge and removes the file; at exactly the limit
  // the download succeeds.
  EXPECT_EQ(download_snapshot_zip(server.base_url() + "/over", "s.zip", events, limits).error(),
            kZipTooLarge);
  EXPECT_FALSE(fs::exists("s.zip"));
  limits.max_zip_bytes = 1000;
  EXPECT_TRUE(download_snapshot_zip(server.base_url() + "/exact", "s.zip", events, limits).ok());
  EXPECT_EQ(testing::read_file("s.zip"), body);
  // The stall also removes s.zip, which the exact download had just written, so a failed download
  // leaves no older copy either.
  EXPECT_EQ(download_snapshot_zip(server.base_url() + "/stall", "s.zip", events, limits).error(),
            kDownloadStalled);
  EXPECT_FALSE(fs::exists("s.zip"));
}

TEST(DownloadSnapshotZip, ReportsWholePercentagesPerChunk) {
  testing::TempWorkingDir dir;
  const std::string body(300, 'z');
  TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
    return target == "/empty" ? body_of("") : body_of(body, 3);
  });
  testing::RecordingEvents events;
  ASSERT_TRUE(download_snapshot_zip(server.base_url() + "/zip", "s.zip", events).ok());
  // Percentages are whole numbers from the bytes received so far: 100 of 300 gives 33, 200 gives
  // 66 and 300 gives 100. An empty body reports no percentage, only the final status.
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{
                                   "Downloading Blockchain...33%", "Downloading Blockchain...66%",
                                   "Downloading Blockchain...100%", "Blockchain downloaded."}));
  EXPECT_EQ(testing::read_file("s.zip"), body);

  testing::RecordingEvents empty_events;
  ASSERT_TRUE(download_snapshot_zip(server.base_url() + "/empty", "s.zip", empty_events).ok());
  EXPECT_EQ(empty_events.statuses(), std::vector<std::string>{"Blockchain downloaded."});
  EXPECT_EQ(testing::read_file("s.zip"), "");
}

TEST(DownloadSnapshotZip, FailuresRemoveThePartialFile) {
  testing::TempWorkingDir dir;
  TestHttpServer server("127.0.0.1", 0, [](const std::string& target) {
    // "/large" serves 300,000 bytes and every other target serves "partial". "/unsized" sends no
    // length, and "/cut" declares 1000 bytes but sends only 7.
    TestResponse response = body_of(target == "/large" ? std::string(300'000, 'z') : "partial", 3);
    if (target == "/unsized") response.declare_length = false;
    if (target == "/cut") response.declared_length = 1000;
    return response;
  });
  struct Case {
    std::string url;
    std::string expected;
    std::optional<std::string> left;  // none: no file
  };
  const std::vector<Case> cases = {
      // A request without an answer leaves the empty file it made.
      {"http://127.0.0.1:9/none", "Request Problem For Download-(tools/downloader-35)", ""},
      {"not a url", "Request Problem For Download-(tools/downloader-35)", ""},
      {server.base_url() + "/unsized", "Snapshot download declared no length", std::nullopt},
      {server.base_url() + "/cut", "Snapshot download broke off", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts with "previous" in s.zip, so a file left behind shows by its content
    // whether the download truncated it.
    testing::write_file("s.zip", "previous");
    testing::RecordingEvents events;
    const Status result = download_snapshot_zip(c.url, "s.zip", events);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(fs::exists("s.zip"), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(testing::read_file("s.zip"), *c.left);
    }
  }
  {
    // Caps file size at 100,000 bytes, so writing the 300,000-byte body fails. The cap is lifted
    // before the checks so later writes in the test are not limited.
    testing::FileSizeLimit limit(100'000);
    ASSERT_TRUE(limit.set());
    testing::RecordingEvents events;
    const Status result = download_snapshot_zip(server.base_url() + "/large", "s.zip", events);
    limit.lift();
    EXPECT_EQ(result.error(), "Failed to write snapshot zip file");
    EXPECT_FALSE(fs::exists("s.zip"));
  }
  // A non-empty directory named taken.zip can't be opened as a file. The download fails without
  // removing the directory or what is inside it.
  fs::create_directory("taken.zip");
  fs::create_directory("taken.zip/inside");
  testing::RecordingEvents events;
  EXPECT_EQ(download_snapshot_zip(server.base_url() + "/x", "taken.zip", events).error(),
            "Failed to create snapshot zip file");
  EXPECT_TRUE(fs::exists("taken.zip/inside"));
}

TEST(DownloadSnapshotZip, KeepsTheMarginOfTheDiskFree) {
  testing::TempWorkingDir dir;
  testing::SmallFileSystem disk(dir.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  constexpr std::uint64_t kMiB = 1 << 20;
  const fs::path filler = dir.path() / "disk/filler";
  // 24 MiB in pieces of 1 MiB; the margin leaves 48 MiB to write.
  TestHttpServer server("127.0.0.1", 0, [&](const std::string& target) {
    TestResponse response;
    response.pause = std::chrono::milliseconds(0);
    // 24 chunks of 1 MiB each.
    response.chunks.assign(24, std::string(kMiB, 'z'));
    if (target == "/declares-too-much") {
      response.chunks.resize(1);
      // One chunk is sent but 56 MiB are declared; with the 16 MiB margin that exceeds the disk,
      // so the refusal must come from the declared length alone.
      response.declared_length = 56 * kMiB;
    }
    // Something else takes 28 MiB of the disk while the download runs.
    if (target == "/disk-fills-up")
      response.before_chunk = [&](std::size_t i) {
        // Before chunk 3 a 28 MiB filler is written. With 3 MiB already downloaded, the remaining
        // 21 MiB no longer fit above the margin, so the download is refused partway.
        if (i == 3) testing::write_file(filler, std::string(28 * kMiB, 'f'));
      };
    return response;
  });
  SnapshotSettings settings;
  settings.extraction.free_space_margin = 16 * kMiB;
  const std::string zip = (dir.path() / "disk/s.zip").string();
  struct Case {
    std::string target;
    std::optional<std::string_view> error;  // none: downloaded
  };
  for (const Case& c :
       {Case{"/declares-too-much", kNotEnoughDiskSpaceToDownload},
        Case{"/disk-fills-up", kNotEnoughDiskSpaceToDownload}, Case{"/fits", std::nullopt}}) {
    SCOPED_TRACE(c.target);
    // Removing the filler first makes each case start on an emptied disk.
    fs::remove(filler);
    testing::RecordingEvents events;
    const Status result =
        download_snapshot_zip(server.base_url() + c.target, zip, events, settings);
    if (!c.error) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(fs::file_size(zip), 24 * kMiB);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_FALSE(fs::exists(zip));
    // Free space plus the filler must reach 60 MiB, which holds only if the refused download's
    // partial file was removed.
    EXPECT_GE(disk.available() + (fs::exists(filler) ? fs::file_size(filler) : 0), 60 * kMiB);
  }
}

TEST(SnapshotSettings, TheRelaysEndpointIsPort33369UnlessSetOtherwise) {
  EXPECT_EQ(SnapshotSettings{}.port, 33369);
}

TEST(ConnectedRelayIp, TakesTheAddressBehindIp4) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ip4/10.0.0.5/tcp/4001", "10.0.0.5"},
      {"/ip4//ip4/1.2.3.4/tcp/1", "1.2.3.4"},
      {"/ip4/1.2.3.4", "1.2.3.4"},
      {"/dns4/host/tcp/1", ""},
      {"10.0.0.7/tcp/1", "10.0.0.7"},
  };
  for (const auto& [addr, expected] : cases) {
    const store::Database db = store::open_memory_database();
    use_relay(db, addr);
    auto ip = connected_relay_ip(db);
    ASSERT_TRUE(ip.ok()) << addr;
    EXPECT_EQ(*ip, expected) << addr;
  }
  const store::Database db = store::open_memory_database();
  EXPECT_EQ(connected_relay_ip(db).error(), "There is no any Relay in Database!");
  // A relay document whose addr is a number can't be read, which gives a different error from an
  // empty collection.
  ASSERT_TRUE(
      db.collection("relay").insert_one(*store::Document::from_json(R"({"addr": 1})")).ok());
  EXPECT_EQ(connected_relay_ip(db).error(), "Failed to deserialize relay document");
}

TEST(MakeZipRes, ReadsBothFormsAndNamesWhatIsWrong) {
  // Field order doesn't matter and unknown fields such as "x" are ignored; the array form maps by
  // position to status, url and zip_name.
  EXPECT_EQ(*make_zip_res_from_json(R"({"zip_name":"z","x":[1],"url":"u","status":"s"})"),
            (MakeZipRes{"s", "u", "z"}));
  EXPECT_EQ(*make_zip_res_from_json(R"(["s","u","z"])"), (MakeZipRes{"s", "u", "z"}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["s","u"])", "invalid length 2, expected struct MakeZipRes with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct MakeZipRes"},
      {R"({"status":"s","url":"u"})", "missing field `zip_name`"},
      {R"({"status":"s","status":"t"})", "duplicate field `status`"},
      {R"({"status":1,"url":"u","zip_name":"z"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, expected] : cases) {
    auto result = make_zip_res_from_json(text);
    ASSERT_FALSE(result.ok()) << text;
    // Errors are compared by prefix, so any text after the message, such as a position, doesn't
    // break the test.
    EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
  }
}

TEST(SnapshotExtractionFolder, DropsEveryTrailingZip) {
  EXPECT_EQ(snapshot_extraction_folder("snap.zip"), "etc/dump/snap/Quorvelane");
  EXPECT_EQ(snapshot_extraction_folder("snap"), "etc/dump/snap/Quorvelane");
  EXPECT_EQ(snapshot_extraction_folder("snap.zip.zip"), "etc/dump/snap/Quorvelane");
}

TEST(RestoreBsonFile, ReplacesTheCollectionFromARelativeOrAbsolutePath) {
  testing::TempWorkingDir dir;
  testing::write_file("d.bson", testing::bson_dump({1, 2, 3}));
  const store::Database db = store::open_memory_database();
  testing::RecordingEvents events;
  testing::RecordingLog log;
  // The collection is named "d" and the path is relative; the status shows it made absolute
  // against the working directory.
  ASSERT_TRUE(restore_bson_file(db, "d", "d.bson", events, log).ok());
  EXPECT_EQ(numbers_in(db, "d"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(events.statuses(),
            (std::vector<std::string>{"Running mongorestore command...",
                                      "Using absolute path: " + (dir.path() / "d.bson").string(),
                                      "Successfully restored BSON file"}));
  // A path that is no valid text is still shown, with U+FFFD for its bad byte, and then refused.
  testing::RecordingEvents invalid_events;
  EXPECT_EQ(restore_bson_file(db, "d", "bad\xFF.bson", invalid_events, log).error(),
            "Invalid path");
  EXPECT_EQ(invalid_events.statuses(),
            (std::vector<std::string>{
                "Running mongorestore command...",
                "Using absolute path: " + (dir.path() / "bad\xEF\xBF\xBD.bson").string()}));
  // An empty collection name fails the restore and adds one log line. The earlier invalid-path
  // refusal added none, since the shared log then holds exactly one.
  EXPECT_EQ(restore_bson_file(db, "", (dir.path() / "d.bson").string(), events, log).error(),
            "Failed to restore BSON file");
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace qv::node
