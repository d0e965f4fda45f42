// The key package as the key commands use it: a new phrase with its wallet address, and the
// address of a typed phrase. A thin link to the chain library's keys and SS58 texts.
//
// Safe from any thread; phrases are never logged or kept.
#pragma once

#include <string>
#include <string_view>

#include "app/command_services.h"
#include "common/result.h"

namespace qv::app {

PhraseAndAddress generate_wallet_keys();
Result<std::string> wallet_address_from_phrase(std::string_view phrase);

}  // namespace qv::app
