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
           // libcurl reads the password "pw\" here.
           Case{"http://u:pw\\@host/", "http://u:xxxxx@host/"},
           Case{"u:pw\\@host/", "u:xxxxx@host/"},
           Case{"http:\\\\u:pw@host\\x", "http:\\\\u:xxxxx@host\\x"},
           Case{"http://host/path?q=a:b@c", "http://host/path?q=a:b@c"},
           Case{"http://host", "http://host"},
           Case{"http://u:pw@[::1]:8080/x", "http://u:xxxxx@[::1]:8080/x"},
           Case{"ws://tok@[::1]/x#a@b", "ws://xxxxx@[::1]/x#a@b"},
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

TEST(ParseURL, TakesAnAddressApart) {
  struct Case {
    std::string_view in, scheme, userinfo, host, port, path, query, fragment;
  };
  for (const Case& c : {
           Case{"HTTP://Example.COM/v1", "http", "", "Example.COM", "", "/v1", "", ""},
           Case{"https://us@er:p@ss:w0rd@host:8443/v1?x=1#frag", "https", "us@er:p@ss:w0rd", "host", "8443", "/v1",
                "x=1", "frag"},
           Case{"http://[::1]:8080", "http", "", "::1", "8080", "", "", ""},
           Case{"ws://[::1]/devtools/browser/b1", "ws", "", "::1", "", "/devtools/browser/b1", "", ""},
           Case{"http://[fe80::1%25eth0]:1/", "http", "", "fe80::1%25eth0", "1", "/", "", ""},
           Case{"http://host:/x", "http", "", "host", "", "/x", "", ""},
           Case{"http://@host", "http", "", "host", "", "", "", ""},
           Case{"http://host?q=a:b@c", "http", "", "host", "", "", "q=a:b@c", ""},
           Case{"http://host#a@b?c", "http", "", "host", "", "", "", "a@b?c"},
           Case{"git+ssh://u@h.test:22/r", "git+ssh", "u", "h.test", "22", "/r", "", ""},
       }) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
  EXPECT_TRUE(ParseURL("http://@host")->has_userinfo);
  EXPECT_FALSE(ParseURL("http://host")->has_userinfo);
  EXPECT_TRUE(ParseURL("http://host/?")->has_query);
  EXPECT_FALSE(ParseURL("http://host/")->has_query);
}

TEST(ParseURL, RefusesWhatReadersWouldTakeApartOtherwise) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {
           Case{"http://host:80a", "parse \"http://host:80a\": invalid port \":80a\" after host"},
           Case{"http://host:65536/", "parse \"http://host:65536/\": invalid port \":65536\" after host"},
           Case{"http://host:-1", "parse \"http://host:-1\": invalid port \":-1\" after host"},
           Case{"http://[::1", "parse \"http://[::1\": missing ']' in host"},
           Case{"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
           Case{"http://::1:80/",
                "parse \"http://::1:80/\": invalid host \"::1:80\": an IPv6 address goes in brackets"},
           Case{"ws://[[1]:9222/d", "parse \"ws://[[1]:9222/d\": invalid IPv6 host \"[[1]\""},
           Case{"http://[host]/", "parse \"http://[host]/\": invalid IPv6 host \"[host]\""},
           Case{"http://a]b/", "parse \"http://a]b/\": invalid character \"]\" in host name"},
           Case{"http:///x", "parse \"http:///x\": empty host"},
           Case{"http://u:pw@/x", "parse \"http://u:xxxxx@/x\": empty host"},
           Case{"http://[]:80", "parse \"http://[]:80\": empty host"},
           Case{"http://:80", "parse \"http://:80\": empty host"},
           Case{"http://u:pw\\@host/", "parse \"http://u:xxxxx@host/\": invalid character \"\\\" in host name"},
           Case{"://nohost", "parse \"://nohost\": missing protocol scheme"},
           Case{"host:80", "parse \"host:80\": invalid URI for request"},
           Case{"1http://x", "parse \"1http://x\": invalid URI for request"},
           Case{"http:/x", "parse \"http:/x\": invalid URI for request"},
           Case{"nohost", "parse \"nohost\": invalid URI for request"},
           Case{"http://h\x01/", "parse \"http://h\\x01/\": net/url: invalid control character in URL"},
       }) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.want);
    EXPECT_TRUE(u.error().Is(ErrorCode::kInvalid));
  }
}

TEST(ParseURL, WritesItsPartsBack) {
  struct Case {
    std::string_view in, host_port, port, target, origin, string;
  };
  for (const Case& c : {
           Case{"HTTPS://U:P@Host.Test/a/b?c=d#e", "Host.Test", "443", "/a/b?c=d", "https://host.test:443",
                "https://U:P@Host.Test/a/b?c=d#e"},
           Case{"http://[::1]:08080", "[::1]:08080", "08080", "/", "http://[::1]:8080", "http://[::1]:08080"},
           Case{"ws://127.0.0.1:9222/devtools/browser/x", "127.0.0.1:9222", "9222", "/devtools/browser/x",
                "ws://127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/browser/x"},
           Case{"wss://[::1]?v=2", "[::1]", "443", "/?v=2", "wss://[::1]:443", "wss://[::1]?v=2"},
           Case{"ftp://host/x", "host", "", "/x", "", "ftp://host/x"},
       }) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->PortOrDefault(), c.port);
    EXPECT_EQ(u->Target(), c.target);
    EXPECT_EQ(u->Origin(), c.origin);
    EXPECT_EQ(u->String(), c.string);
  }
  // One origin however its port is written.
  EXPECT_EQ(ParseURL("https://h.test/x")->Origin(), ParseURL("HTTPS://H.test:443/y")->Origin());
  EXPECT_NE(ParseURL("https://h.test/x")->Origin(), ParseURL("http://h.test/x")->Origin());
}

}  // namespace
}  // namespace tarnvik::base
