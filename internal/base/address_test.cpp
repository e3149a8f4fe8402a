#include "internal/base/address.hpp"

#include <gtest/gtest.h>

namespace tarnvik::base {
namespace {

TEST(RedactedURL, HidesTheUserInformation) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"http://user:s3cr3t@127.0.0.1:1/v1", "http://user:xxxxx@127.0.0.1:1/v1"},
           Case{"https://user:p%40ss@host", "https://user:xxxxx@host"},
           Case{"http://user:@host/", "http://user:xxxxx@host/"},
           Case{"http://a:b@c@host/x?y=z@w", "http://a:xxxxx@host/x?y=z@w"},
           // A user name alone may be a token: it goes whole.
           Case{"http://s3cretPWtoken@127.0.0.1:1/v1", "http://xxxxx@127.0.0.1:1/v1"},
           // However many slashes follow the scheme, and with none.
           Case{"http:/user:secretpw@127.0.0.1:9/v1", "http:/user:xxxxx@127.0.0.1:9/v1"},
           Case{"http:///user:secretpw@127.0.0.1:9/v1", "http:///user:xxxxx@127.0.0.1:9/v1"},
           Case{"http:user:secretpw@host/v1", "http:user:xxxxx@host/v1"},
           Case{"http//u:livePW@127.0.0.1:1", "http//u:xxxxx@127.0.0.1:1"},
           Case{"u:pw@host:80/x", "u:xxxxx@host:80/x"},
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
           // libcurl reads these as two slashes; nothing else here would.
           Case{"http:/user:pw@127.0.0.1:9/v1",
                "malformed address \"http:/user:xxxxx@127.0.0.1:9/v1\" in base_url: write it as http://host/path"},
           Case{"HTTPS:///host/v1",
                "malformed address \"HTTPS:///host/v1\" in base_url: write it as https://host/path"},
           Case{"http:host", "malformed address \"http:host\" in base_url: write it as http://host/path"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckHTTPScheme(c.url, "base_url").message(), c.want);
  }
  EXPECT_EQ(CheckHTTPScheme("dict://x", "").message(), "unsupported scheme \"dict\": use http or https");
}

}  // namespace
}  // namespace tarnvik::base
