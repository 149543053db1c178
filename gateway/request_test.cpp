#include "gateway/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

// The answers' escaping written out plainly: each <, > and & as its \u form, a final newline.
std::string escapedByHand(const std::string& compact) {
  std::string out;
  for (char c : compact) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

std::string drained(const EscapedJSONBody& body, size_t max) {
  std::string out;
  size_t cursor = 0;
  for (;;) {
    std::string piece;
    body.Next(&cursor, max, &piece);
    if (piece.empty()) break;
    EXPECT_LE(piece.size(), std::max<size_t>(max, 6));
    out += piece;
  }
  return out;
}

// A streamed answer writes exactly the bytes a built one does, and says its length before it
// writes them, wherever the pieces end.
TEST(EscapedJSONBodyTest, StreamedAnswersWriteTheBytesOfBuiltOnes) {
  const std::string big_ascii(200 * 1024, 'a');
  const std::string big_hostile = [] {
    std::string s;
    while (s.size() < 300 * 1024) s += "<>&'\"\\u0001\x01\x1f\x7f";
    return s;
  }();
  const std::string big_utf8 = [] {
    std::string s;
    while (s.size() < 100 * 1024) s += "h\xC3\xA9<\xE2\x82\xAC&\xF0\x9F\x98\x80>";
    return s;
  }();
  // Pieces that end just before, at and after an escaped character.
  const std::string at_boundary =
      std::string(kStreamedAnswerBytes - 3, 'x') + "<<<" + std::string(10, '&') + "y";
  struct Case {
    const char* name;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small ascii", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"small hostile", R"({"t":"<script>&amp;'\"</script>"})"},
      {"large ascii", R"({"t":")" + big_ascii + R"("})"},
      {"large hostile", R"({"t":")" + big_hostile + R"("})"},
      {"large utf-8", R"({"t":")" + big_utf8 + R"("})"},
      {"several parts", R"({"parts":[{"text":")" + big_hostile + R"("},{"text":")" + big_utf8 +
                            R"("},{"text":"<"}]})"},
      {"around a piece's end", at_boundary},
      {"only escaped", std::string(kStreamedAnswerBytes, '<')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = escapedByHand(c.compact);
    Response r = EscapedJSONResponse(200, c.compact);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(BodyText(r), want);
    // Small answers are built; large ones are streamed and hold only their text.
    EXPECT_EQ(r.streamed != nullptr, want.size() >= kStreamedAnswerBytes);
    if (!r.streamed) {
      EXPECT_EQ(r.body, want);
      continue;
    }
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.streamed->Size(), want.size());
    EXPECT_LE(r.streamed->Held(), c.compact.size() + 64);
    for (size_t max : {size_t{1}, size_t{5}, size_t{6}, size_t{7}, kStreamedAnswerBytes - 1,
                       kStreamedAnswerBytes, kStreamedAnswerBytes + 1, size_t{1} << 30}) {
      EXPECT_EQ(drained(*r.streamed, max), want) << "pieces of " << max;
    }
  }
  // The built answer of the same text escapes it the same way.
  std::string built;
  AppendEscapedJSON(big_hostile, &built);
  EXPECT_EQ(built + "\n", escapedByHand(big_hostile));
  EXPECT_EQ(EscapedJSONSize(big_hostile), built.size());
}

// Who a request comes from: a connection from a trusted proxy is the client its X-Forwarded-For
// names (the last address that is not a trusted proxy); anyone else is its own address,
// whatever header it sends.
TEST(ClientAddress, ForwardedForIsReadOnlyFromTrustedProxies) {
  auto trusted =
      IPNetworks::Parse({"10.0.0.0/8", "192.0.2.7", "fd00::/16", " 2001:db8:ff::1/128 "});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  struct Case {
    std::string name, peer;
    std::vector<std::string> forwarded;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"no proxy, no header", "198.51.100.4", {}, "198.51.100.4"},
      {"untrusted peer's header is ignored", "198.51.100.4", {"203.0.113.9"}, "198.51.100.4"},
      {"untrusted peer naming a trusted proxy", "198.51.100.4", {"10.1.1.1"}, "198.51.100.4"},
      {"trusted proxy without a header is the client", "10.0.0.5", {}, "10.0.0.5"},
      {"trusted proxy, one address", "10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"trusted proxy, the last address counts",
       "10.0.0.5",
       {"1.1.1.1, 2.2.2.2, 203.0.113.9"},
       "203.0.113.9"},
      {"a client's own entries left of the real one",
       "10.0.0.5",
       {"10.9.9.9, 192.0.2.7, 203.0.113.9"},
       "203.0.113.9"},
      {"a chain of trusted proxies",
       "10.0.0.5",
       {"203.0.113.9, 192.0.2.7, 10.2.3.4"},
       "203.0.113.9"},
      {"several header fields, in order", "10.0.0.5", {"203.0.113.9", "10.2.3.4"}, "203.0.113.9"},
      {"every address a trusted proxy: the first", "10.0.0.5", {"10.3.3.3, 192.0.2.7"}, "10.3.3.3"},
      {"a malformed entry stops at the hop to its right",
       "10.0.0.5",
       {"203.0.113.9, not-an-address, 10.2.3.4"},
       "10.2.3.4"},
      {"a malformed last entry: the proxy itself", "10.0.0.5", {"203.0.113.9, 1.2.3"}, "10.0.0.5"},
      {"an empty entry", "10.0.0.5", {"203.0.113.9,"}, "10.0.0.5"},
      {"an empty header", "10.0.0.5", {""}, "10.0.0.5"},
      {"a zone is no address", "10.0.0.5", {"fe80::1%eth0"}, "10.0.0.5"},
      {"an IPv4 address with a port", "10.0.0.5", {"203.0.113.9:4431"}, "203.0.113.9"},
      {"IPv6 through a trusted IPv6 proxy", "fd00::2", {"2001:DB8:0:0::7"}, "2001:db8::7"},
      {"IPv6 in brackets with a port", "fd00::2", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"a single trusted IPv6 address", "2001:db8:ff::1", {"2001:db8:1::1"}, "2001:db8:1::1"},
      {"its neighbour is not trusted", "2001:db8:ff::2", {"2001:db8:1::1"}, "2001:db8:ff::2"},
      {"an IPv4 peer mapped into IPv6", "::ffff:10.0.0.5", {"203.0.113.9"}, "203.0.113.9"},
      {"a mapped forwarded address", "10.0.0.5", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"an IPv6 client behind an IPv4 proxy", "10.0.0.5", {"2001:db8::9"}, "2001:db8::9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForwardedClient(c.peer, c.forwarded, *trusted), c.client) << c.name;
  }
  // With no trusted proxies (the default) every header is ignored.
  auto none = IPNetworks::Parse({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(ForwardedClient("10.0.0.5", {"203.0.113.9"}, *none), "10.0.0.5");
}

TEST(ClientAddress, TrustedProxiesMustBeNetworks) {
  for (const std::string good : {"10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "::/0", "fd00::/8",
                                 "192.0.2.1", "2001:db8::1", "10.0.0.0/32", "fd00::/128"}) {
    EXPECT_TRUE(IPNetworks::Parse({good}).has_value()) << good;
  }
  for (const std::string bad :
       {"", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0/8",
        "example.org", "10.0.0.0/ 8", "fe80::1%eth0/64", "10.0.0.0/0x8"}) {
    auto parsed = IPNetworks::Parse({"10.0.0.0/8", bad});
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().Message().starts_with("trusted_proxies[1]: "))
        << parsed.error().Message();
  }
}

// An IPv4 network written mapped into IPv6 takes an IPv6 prefix and is the IPv4 network it
// names, for peers written either way; a mapped prefix short of the mapped range is refused
// rather than read as IPv4 bits.
TEST(ClientAddress, MappedProxyEntriesAreTheIPv4NetworksTheyName) {
  struct Case {
    std::string entry;
    std::vector<std::string> inside, outside;
  };
  const std::vector<Case> cases = {
      {"::ffff:127.0.0.1/128",
       {"127.0.0.1", "::ffff:127.0.0.1"},
       {"127.0.0.2", "::1", "::ffff:127.0.0.2"}},
      {"::ffff:127.0.0.0/104",
       {"127.0.0.1", "127.255.255.254", "::ffff:127.9.9.9"},
       {"128.0.0.1", "10.0.0.1", "::1", "::7f00:1"}},
      {"::FFFF:10.1.0.0/112", {"10.1.200.3"}, {"10.2.0.1"}},
      {"::ffff:192.0.2.7", {"192.0.2.7"}, {"192.0.2.8"}},
      {"::ffff:0.0.0.0/96", {"0.0.0.0", "255.255.255.255"}, {"::1", "2001:db8::1"}},
  };
  for (const Case& c : cases) {
    auto nets = IPNetworks::Parse({c.entry});
    ASSERT_TRUE(nets.has_value()) << c.entry << ": " << nets.error().Message();
    for (const std::string& a : c.inside) EXPECT_TRUE(nets->Contains(a)) << c.entry << " " << a;
    for (const std::string& a : c.outside) EXPECT_FALSE(nets->Contains(a)) << c.entry << " " << a;
    // A client named through such a proxy is read as through any other.
    EXPECT_EQ(ForwardedClient(c.inside[0], {"203.0.113.9"}, *nets), "203.0.113.9") << c.entry;
  }
  for (const std::string bad : {"::ffff:10.0.0.0/8", "::ffff:127.0.0.0/95", "::ffff:1.2.3.4/129"}) {
    auto parsed = IPNetworks::Parse({bad});
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().Message().starts_with("trusted_proxies[0]: ")) << bad;
  }
}

// The networks callers are counted in together: IPv4 /24, IPv6 /48.
TEST(ClientAddress, CallerNetworks) {
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.4", "198.51.100.0/24"},        {"198.51.100.255", "198.51.100.0/24"},
      {"::ffff:198.51.100.4", "198.51.100.0/24"}, {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1::/48"},  {"2001:db8:2::1", "2001:db8:2::/48"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CallerNetwork(in), want) << in;
  // One client is still an address (IPv6: its /64), finer than its network.
  EXPECT_EQ(ClientNetwork("198.51.100.4"), "198.51.100.4");
  EXPECT_EQ(ClientNetwork("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace gateway
