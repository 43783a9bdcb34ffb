/*
 * Works out from a request's way whether it needs a tunnel and how many TLS handshakes, and puts
 * time limits into words.
 */
#include "doctor/way.hpp"

namespace doctor {

using std::chrono::milliseconds;

bool Way::tunnel() const {
  return https() && proxy && proxy->speaks_http();
}

std::size_t Way::handshakes() const {
  return std::size_t{proxy && proxy->tls_to_proxy() ? 1U : 0U} + (https() ? 1U : 0U);
}

std::string limit_text(milliseconds limit, bool whole) {
  // Adding 999 before dividing rounds up: 1001 ms gives "2 s".
  if (whole) return std::to_string((limit.count() + 999) / 1000) + " s";
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace doctor
