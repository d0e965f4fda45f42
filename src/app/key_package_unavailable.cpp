// Stand-in for the key package link in builds that leave the chain library out (a narrowed
// development build): the key commands then stop the program instead of answering wrongly.
#include "app/key_package.h"
#include "common/fatal.h"

namespace qv::app {

PhraseAndAddress generate_wallet_keys() { fatal("this build has no key package"); }

Result<std::string> wallet_address_from_phrase(std::string_view) {
  fatal("this build has no key package");
}

}  // namespace qv::app
