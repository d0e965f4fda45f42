// A database file whose writer is killed (SIGKILL) in the middle of writing blocks: reopened, the
// file passes SQLite's integrity check and holds exactly the blocks of a prefix of the writer's
// units, every unit it reported committed among them. The writer is a forked child that writes
// large blocks (so that checkpoints of the write-ahead log happen while it runs) and reports each
// committed number on a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

constexpr std::size_t kBodyBytes = 64 * 1024;

Document block_document(std::int64_t number) {
  Document block;
  bson_t header;
  bson_append_document_begin(block.mutable_bson(), "header", -1, &header);
  bson_append_int64(&header, "number", -1, number);
  const std::string hash = "hash-" + std::to_string(number);
  bson_append_utf8(&header, "hash", -1, hash.c_str(), -1);
  bson_append_document_end(block.mutable_bson(), &header);
  const std::string body(kBodyBytes, static_cast<char>('a' + number % 26));
  bson_append_utf8(block.mutable_bson(), "body", -1, body.data(), static_cast<int>(body.size()));
  return block;
}

// The child: one unit per block (the block, a receipt and the validator's count, as the node
// writes them), each committed number written to `report`. Never returns.
[[noreturn]] void write_blocks(const std::filesystem::path& file, int report) {
  auto database = open_database(file);
  if (!database.ok()) _exit(2);
  for (std::int64_t number = 1;; ++number) {
    Status unit = database->run_in_transaction([&]() -> Status {
      QV_TRY_STATUS(database->collection("Blocks").insert_one(block_document(number)));
      QV_TRY_STATUS(database->collection("reciepts")
                        .insert_one(testing::doc(R"({"hash":"h)" + std::to_string(number) +
                                                 R"(","status":"Confirmed"})")));
      Document update = testing::doc(R"({"$set":{"waiting":)" + std::to_string(number) + "}}");
      auto updated =
          database->collection("validators").update_one(testing::doc(R"({"peerid":"p"})"), update);
      if (!updated.ok()) return updated.take_error();
      return {};
    });
    if (!unit.ok()) _exit(3);
    if (write(report, &number, sizeof number) != sizeof number) _exit(4);
  }
}

TEST(KilledWriter, LeavesAnIntactFileHoldingAPrefixOfItsUnits) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qv-store-killed-" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const std::filesystem::path file = directory / "Quorvelane.db";
  {
    auto database = open_database(file);
    ASSERT_TRUE(database.ok()) << database.error();
    ASSERT_TRUE(
        database->collection("validators").insert_one(testing::doc(R"({"peerid":"p"})")).ok());
  }

  // Each round kills the writer at another point of its work.
  for (const std::int64_t kill_after : {5, 150, 400}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " units");
    {
      auto before = open_database(file);
      ASSERT_TRUE(before.ok());
      ASSERT_TRUE(before->collection("Blocks").drop().ok());
      ASSERT_TRUE(before->collection("reciepts").drop().ok());
    }

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_ends[0]);
      write_blocks(file, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::int64_t committed = 0;
    while (committed < kill_after) {
      std::int64_t number = 0;
      ASSERT_EQ(read(pipe_ends[0], &number, sizeof number), static_cast<ssize_t>(sizeof number))
          << "the writer stopped early";
      committed = number;
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The numbers reported after the one that set off the kill are in the pipe still.
    for (std::int64_t number = 0;
         read(pipe_ends[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number);) {
      committed = number;
    }
    close(pipe_ends[0]);

    // SQLite's own check of the file, the write-ahead log included.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string verdict;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    EXPECT_EQ(verdict, "ok");

    auto database = open_database(file);
    ASSERT_TRUE(database.ok()) << database.error();
    const auto blocks = testing::find_all(database->collection("Blocks"), Document(),
                                          {testing::doc(R"({"header.number":1})"), 0, 0});
    // Every reported unit is there; at most the one being reported may be there beside them.
    ASSERT_GE(static_cast<std::int64_t>(blocks.size()), committed);
    ASSERT_LE(static_cast<std::int64_t>(blocks.size()), committed + 1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(testing::without_id(blocks[i]),
                testing::without_id(block_document(static_cast<std::int64_t>(i) + 1)))
          << "block " << i + 1;
    }
    // Each unit is whole or absent: one receipt per block and the count of the newest.
    auto receipts = database->collection("reciepts").count(Document());
    ASSERT_TRUE(receipts.ok());
    EXPECT_EQ(*receipts, blocks.size());
    auto validator = database->collection("validators").find_one(Document());
    ASSERT_TRUE(validator.ok() && *validator);
    EXPECT_EQ(
        testing::without_id(**validator),
        testing::canonical(R"({"peerid":"p","waiting":)" + std::to_string(blocks.size()) + "}"));
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace qv::store
