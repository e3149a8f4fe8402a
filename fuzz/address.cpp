// Addresses from the setup, the environment, a redirect and a browser's
// announcement: whatever the bytes, redaction leaves no password it would
// have shown in "user:pw@host", an address the parser accepts is redacted
// where the parser found its user information, reads back the same from
// its own text, and the proxy rule decides on its host without failing.

#include "internal/base/address.hpp"

#include "internal/base/format.hpp"
#include "internal/base/proxy.hpp"

#include "fuzz/fuzz_support.hpp"

namespace {

bool sameParts(const tarnvik::base::URL& a, const tarnvik::base::URL& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.has_userinfo == b.has_userinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.has_query == b.has_query &&
         a.fragment == b.fragment && a.has_fragment == b.has_fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnvik;
  const std::string_view text = fuzz::Bytes(data, size);
  const std::string redacted = base::RedactedURL(text);
  fuzz::Check(redacted.size() <= text.size() + 5, "redaction grew the address past its mark");
  fuzz::Check(base::RedactedURL(redacted) == redacted, "redaction is not stable");
  // A well-formed address with a password never shows it.
  const std::string secret = "pw" + std::to_string(size) + "Zq";
  const std::string url = "http://u:" + secret + "@" + std::string(text.substr(0, text.find_first_of("/?#@"))) + "/x";
  fuzz::Check(base::RedactedURL(url).find(secret) == std::string::npos, "a password was shown");
  (void)base::CheckHTTPScheme(text, "base_url");

  auto parsed = base::ParseURL(text);
  if (!parsed) {
    fuzz::Check(parsed.error().message().starts_with(Sprintf("parse %q: ", redacted)),
                "a refusal shows the address unredacted");
    return 0;
  }
  // The user information starts right after "scheme://" in the text.
  if (parsed->has_userinfo) {
    const size_t start = text.find(':') + 3;
    const std::string& info = parsed->userinfo;
    const size_t colon = info.find(':');
    const std::string want = std::string(text.substr(0, start)) +
                             (colon == std::string::npos ? "xxxxx" : info.substr(0, colon + 1) + "xxxxx") +
                             std::string(text.substr(start + info.size()));
    fuzz::Check(redacted == want, "redaction and the parser disagree on the user information");
  } else {
    fuzz::Check(redacted == text, "redaction changed an address without user information");
  }
  auto again = base::ParseURL(parsed->String());
  fuzz::Check(again && sameParts(*parsed, *again), "an address does not read back from its own text");
  fuzz::Check(!parsed->host.empty(), "an address was accepted without a host");
  const auto none = [](std::string_view) { return std::string(); };
  if (!parsed->PortOrDefault().empty()) (void)base::ProxyBypassed(parsed->host, parsed->PortOrDefault(), none);
  (void)parsed->Origin();
  (void)parsed->Target();
  return 0;
}
