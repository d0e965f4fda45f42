// Key and system command bodies; see key_commands.h.
#include "app/key_commands.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

#include "app/json_text.h"

namespace qv::app {

std::string check_key_reply(const CommandServices& services, std::string_view phrase) {
  // The phrase goes on exactly as typed; the key package's own failure text is not shown.
  const Result<std::string> address = services.address_from_phrase(phrase);
  std::string out = address.ok() ? "{\"key\":true,\"status\":" : "{\"key\":false,\"status\":";
  append_json_string(out, address.ok() ? std::string_view(address.value()) : kWrongKeyText);
  out.push_back('}');
  return out;
}

std::string generate_keys_reply(const CommandServices& services) {
  const PhraseAndAddress keys = services.generate_keypair();
  std::string out = "{\"private\":";
  append_json_string(out, keys.phrase);
  out += ",\"public\":";
  append_json_string(out, keys.address);
  out.push_back('}');
  return out;
}

std::string memory_check_reply(uint64_t total_memory_bytes) {
  return total_memory_bytes >= kMemoryNeeded ? "true" : "false";
}

void exit_program() {
  std::fflush(stdout);
  // At once: no destructors, no orderly shutdown of windows, tasks or downloads.
  std::_Exit(0);
}

uint64_t system_total_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace qv::app
