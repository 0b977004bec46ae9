/*
 * Backs SystemRandom with getrandom(2). It fills the caller's buffer in a loop that retries
 * interrupted calls and carries on after short reads until every byte is set.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace qor::platform {
namespace {

class SystemRandomImpl final : public RandomSource {
 public:
  Status Fill(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t r = getrandom(p + done, n - done, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::Message(std::string("getrandom: ") + std::strerror(errno));
      }
      // A zero-byte return would otherwise loop forever, so it fails instead.
      if (r == 0) return Error::Message("getrandom: no bytes");
      done += static_cast<size_t>(r);
    }
    return OkStatus();
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static SystemRandomImpl source;
  return source;
}

}  // namespace qor::platform
