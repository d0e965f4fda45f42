// Core dump protection; see process_protection.h.
#include "app/process_protection.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::app {

Status forbid_core_dumps() {
  // Soft and hard limits are both 0, so an unprivileged process cannot raise the limit again
  // later.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Error{std::string("can't turn core dumps off: ") + std::strerror(errno)};
  }
  // This step is reached only after the limit is set. Its own failure leaves the zero limit in
  // place.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error{std::string("can't mark the process not dumpable: ") + std::strerror(errno)};
  }
  return ok_status();
}

}  // namespace qv::app
