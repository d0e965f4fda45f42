// Fuzzes the relay's snapshot answer (MakeZipRes): no crash on any text; an answer that reads,
// written again as JSON, reads back to the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chain/json_writer.h"
#include "node/snapshot_sync.h"

using namespace qv::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = make_zip_res_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  std::string text = "{\"status\":";
  qv::chain::append_json_string(answer->status, text);
  text += ",\"url\":";
  qv::chain::append_json_string(answer->url, text);
  text += ",\"zip_name\":";
  qv::chain::append_json_string(answer->zip_name, text);
  text += "}";
  auto again = make_zip_res_from_json(text);
  if (!again || !(*again == *answer)) std::abort();
  (void)snapshot_extraction_folder(answer->zip_name);
  return 0;
}
