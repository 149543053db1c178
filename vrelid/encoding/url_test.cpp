/*
 * Checks ParseURL, HostPort and PercentDecode through their public results: one test reads the
 * fields of full URLs, two run tables of host-less or incomplete forms and of malformed input, and
 * the last covers decoding alone. Error texts are compared whole, so rewording a message in the
 * parser means changing the table here too.
 */
#include "vrelid/encoding/url.h"

#include <gtest/gtest.h>

namespace vrelid {
namespace {

TEST(URLTest, ParsesTheParts) {
  // Mixed case and escapes show which fields are normalised: the scheme is lowered and the path
  // decoded, while host case and the escaped user stay as written.
  auto u = ParseURL("HTTPS://us%40er:pw@Example.COM:8443/a%2Fb/c?x=1&y#frag%20ment").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.has_user);
  EXPECT_EQ(u.user, "us%40er:pw");
  EXPECT_TRUE(u.has_authority);
  EXPECT_EQ(u.host, "Example.COM");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.raw_path, "/a%2Fb/c");
  EXPECT_TRUE(u.has_query);
  EXPECT_EQ(u.raw_query, "x=1&y");
  EXPECT_TRUE(u.has_fragment);
  EXPECT_EQ(u.fragment, "frag ment");
  EXPECT_EQ(u.HostPort(), "Example.COM:8443");

  auto v6 = ParseURL("http://[2001:DB8::1]:80").value();
  EXPECT_TRUE(v6.ipv6);
  EXPECT_EQ(v6.host, "2001:DB8::1");
  EXPECT_EQ(v6.port, "80");
  EXPECT_EQ(v6.path, "");
  EXPECT_EQ(v6.HostPort(), "[2001:DB8::1]:80");

  // The zone's "%25" is decoded in host and must come back in HostPort.
  auto zone = ParseURL("http://[fe80::1%25eth0]/").value();
  EXPECT_EQ(zone.host, "fe80::1%eth0");
  EXPECT_EQ(zone.HostPort(), "[fe80::1%25eth0]");
}

TEST(URLTest, ShapesWithoutAHost) {
  struct Case {
    const char* in;
    std::string scheme, opaque, host, path;
    bool has_query;
  } cases[] = {
      {"example.com", "", "", "", "example.com", false},
      {"/api/v1", "", "", "", "/api/v1", false},
      {"localhost:8080", "localhost", "8080", "", "", false},
      {"mailto:a@b", "mailto", "a@b", "", "", false},
      {"http:///x", "http", "", "", "/x", false},
      {"http://host?", "http", "", "host", "", true},
      {"", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // Stops the test here on a failure, since the lines below dereference the result.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->has_query, c.has_query) << c.in;
  }
}

TEST(URLTest, RefusesMalformedURLs) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://host:port", "parse \"http://host:port\": invalid port \":port\" after host"},
      {"http://host:65536", "parse \"http://host:65536\": invalid port \":65536\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[example.com]", "parse \"http://[example.com]\": invalid IPv6 host \"example.com\""},
      {"http://a:b:80", "parse \"http://a:b:80\": invalid character \":\" in host name"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL"},
      {"http://us er@h", "parse \"http://us er@h\": invalid userinfo"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a_b:c/d", "parse \"a_b:c/d\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want) << c.in;
  }
}

TEST(URLTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%2Fb%2fc+d"), "a/b/c+d");
  EXPECT_EQ(PercentDecode("%41"), "A");
  EXPECT_EQ(PercentDecode(""), "");
  for (std::string_view bad : {"%", "x%4", "%zz", "ok%4g"}) {
    // No input is this long, so 99 surviving the call would show that the offset was not written.
    size_t at = 99;
    EXPECT_EQ(PercentDecode(bad, &at), std::nullopt) << bad;
    // Each input has a single "%", so its position is the expected offset, 2 for "ok%4g".
    EXPECT_EQ(at, bad.find('%')) << bad;
  }
}

}  // namespace
}  // namespace vrelid
