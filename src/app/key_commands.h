// The bodies of the commands that need neither database nor network: check_key, generate_keys,
// memory_check and exit. They return the command's reply as compact JSON text.
//
// check_key, generate_keys and memory_check run on the shell's main thread; exit runs on a task.
// None of them fails towards the front end; the seed phrase is never logged or kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/command_services.h"

namespace qv::app {

inline constexpr std::string_view kWrongKeyText = "The private key you entered is incorrect!";
// At least 4 GiB of physical memory are needed to run a node.
inline constexpr uint64_t kMemoryNeeded = 4294967296;

// {"key":true,"status":<address>} or {"key":false,"status":"The private key ... incorrect!"}.
std::string check_key_reply(const CommandServices& services, std::string_view phrase);
// {"private":<phrase>,"public":<address>}.
std::string generate_keys_reply(const CommandServices& services);
// true when the total exceeds 4,294,967,295 bytes.
std::string memory_check_reply(uint64_t total_memory_bytes);
[[noreturn]] void exit_program();

// Total physical memory of this machine in bytes, 0 when the query fails.
uint64_t system_total_memory();

}  // namespace qv::app
