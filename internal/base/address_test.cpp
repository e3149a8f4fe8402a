#include "internal/base/address.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(RedactedURL, HidesThePasswordOnly) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"http://user:s3cr3t@127.0.0.1:1/v1", "http://user:xxxxx@127.0.0.1:1/v1"},
           Case{"https://user:p%40ss@host", "https://user:xxxxx@host"},
           Case{"http://user:@host/", "http://user:xxxxx@host/"},
           Case{"http://a:b@c@host/x?y=z@w", "http://a:xxxxx@host/x?y=z@w"},
           Case{"http://user@host/v1", "http://user@host/v1"},
           Case{"http://host/path?q=a:b@c", "http://host/path?q=a:b@c"},
           Case{"http://host", "http://host"},
           Case{"host:80", "host:80"},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactedURL(c.in), c.want);
  }
}

TEST(CheckHTTPScheme, AcceptsHttpAndHttpsOnly) {
  struct Case {
    std::string_view url, want;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1/v1", ""},
           Case{"HTTPS://api.example.com", ""},
           Case{"localhost:11434", ""},
           Case{"", ""},
           Case{"file:///some/dir", "unsupported scheme \"file\" in base_url: use http or https"},
           Case{"file:/etc/passwd", "unsupported scheme \"file\" in base_url: use http or https"},
           Case{"Gopher://127.0.0.1:70", "unsupported scheme \"gopher\" in base_url: use http or https"},
           Case{"ftp://127.0.0.1:2121/x.json", "unsupported scheme \"ftp\" in base_url: use http or https"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckHTTPScheme(c.url, "base_url").message(), c.want);
  }
  EXPECT_EQ(CheckHTTPScheme("dict://x", "").message(), "unsupported scheme \"dict\": use http or https");
}

}  // namespace
}  // namespace tarnvik::base
