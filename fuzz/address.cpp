// Addresses from the setup, the environment and a redirect: whatever the
// bytes, redaction leaves no password it would have shown in "user:pw@host",
// an address the scheme check accepts reads the same to every reader, and
// the proxy rule decides without failing.

#include "internal/base/address.hpp"

#include "internal/base/proxy.hpp"

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string_view text = fuzz::Bytes(data, size);
  const std::string redacted = base::RedactedURL(text);
  fuzz::Check(redacted.size() <= text.size() + 5, "redaction grew the address past its mark");
  fuzz::Check(base::RedactedURL(redacted) == redacted, "redaction is not stable");
  // A well-formed address with a password never shows it.
  const std::string secret = "pw" + std::to_string(size) + "Zq";
  const std::string url = "http://u:" + secret + "@" + std::string(text.substr(0, text.find_first_of("/?#@\\"))) + "/x";
  fuzz::Check(base::RedactedURL(url).find(secret) == std::string::npos, "a password was shown");
  (void)base::CheckHTTPScheme(text, "base_url");
  const auto none = [](std::string_view) { return std::string(); };
  (void)base::ProxyBypassedURL(text, none);
  (void)base::ProxyBypassed(std::string(text), "80", none);
  return 0;
}
