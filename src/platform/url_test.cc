#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillon {
namespace {

struct PartsCase {
  std::string input;
  std::string scheme, host, path, query, text;
};

TEST(UrlParse, YieldsTheParts) {
  const PartsCase cases[] = {
      {"http://example.com/a/b?x=1&y=2#frag", "http", "example.com", "/a/b", "x=1&y=2",
       "http://example.com/a/b?x=1&y=2#frag"},
      {"HTTPS://Example.COM:8443", "https", "Example.COM", "/", "", "https://Example.COM:8443/"},
      {"http://example.com?a=1", "http", "example.com", "/", "a=1", "http://example.com/?a=1"},
      {"http://[2001:db8::10]:8080/x", "http", "2001:db8::10", "/x", "",
       "http://[2001:db8::10]:8080/x"},
      {"ftp://files.example/pub", "ftp", "files.example", "/pub", "", "ftp://files.example/pub"},
      {"file:///etc/hosts", "file", "", "/etc/hosts", "", "file:///etc/hosts"},
      {"http://user:pw@example.com/", "http", "example.com", "/", "",
       "http://user:pw@example.com/"},
      {"http://example.com/a%20b?q=%41+b", "http", "example.com", "/a%20b", "q=%41+b",
       "http://example.com/a%20b?q=%41+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->text(), c.text);
  }
}

// What host() yields for the forms that disguise an address. The stream guard judges this host
// and the request then goes out on the same parsed handle, so both see exactly these values.
TEST(UrlParse, HostIsNormalisedAsTheRequestUsesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://0x7f000001/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.1/", "127.0.0.1"},
      {"http:/%338.2", "38.0.0.2"},
      {"http://%30x7f000001:8000/x", "127.0.0.1"},
      {"http://0/", "0.0.0.0"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://[0:0:0:0:0:ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://[::1]:80/", "::1"},
      {"http://[fe80::1%25eth0]/", "fe80::1"},
      {"http://localhost./", "localhost."},
      {"http://LOCALHOST/", "LOCALHOST"},
      {"http://%6c%6fcalhost/", "localhost"},
      {"http://1.2.3.4.5/", "1.2.3.4.5"},
      {"http://127.0.0.1.nip.io/", "127.0.0.1.nip.io"},
      {"http://127.0.0.1:8080@evil.example/", "evil.example"},
      {"http://evil.example\\@127.0.0.1/", "127.0.0.1"},
      {"http://evil.example#@127.0.0.1/", "evil.example"},
      {"http://evil.example?@127.0.0.1/", "evil.example"},
      {"http://@evil.example/", "evil.example"},
  };
  for (const auto& [input, host] : cases) {
    SCOPED_TRACE(input);
    Result<Url> url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->host(), host);
    // Written out and read again, it is the same URL.
    Result<Url> again = Url::parse(url->text());
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->host(), host);
    EXPECT_EQ(again->text(), url->text());
  }
}

TEST(UrlParse, RefusesWhatHasNoClearHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse URL: Bad scheme"},
      {"example.com/x", "parse URL: Bad scheme"},
      {" http://example.com/", "parse URL: Bad scheme"},
      {"mailto:a@example.com", "parse URL: Unsupported number of slashes following scheme"},
      {"http://a@b@c/", "parse URL: Bad hostname"},
      {"http://user:pw@evil.example@127.0.0.1/x", "parse URL: Bad hostname"},
      {"http://exa mple.com/", "parse URL: Bad hostname"},
      {"http://example.com/a b", "parse URL: Bad path"},
      {"http://", "parse URL: No host part in the URL"},
      {"http://:80/", "parse URL: No host part in the URL"},
      {"http://x:99999/", "parse URL: Port number was not a decimal number between 0 and 65535"},
      {"http://[::1/", "parse URL: Bad IPv6 address"},
      {std::string("http://evil.example\0@127.0.0.1/", 31),
       "parse URL: Malformed input to a URL function"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    Result<Url> url = Url::parse(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.message(), message);
  }
}

TEST(Url, OriginAsABrowserWritesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8765/dashboard", "http://127.0.0.1:8765"},
      {"HTTP://LocalHost:80/x?y#z", "http://localhost"},
      {"https://Cloud.Example:443/quillon/api", "https://cloud.example"},
      {"https://cloud.example:8443", "https://cloud.example:8443"},
      {"http://cloud.example:443/", "http://cloud.example:443"},
      {"http://user:pw@[::1]:9000/api", "http://[::1]:9000"},
      {"http://0x7f000001:9/", "http://127.0.0.1:9"},
      {"file:///etc/passwd", ""},
  };
  for (const auto& [input, origin] : cases) {
    SCOPED_TRACE(input);
    Result<Url> url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(url->origin(), origin);
  }
}

TEST(Url, MoveHandsOverTheHandle) {
  Result<Url> parsed = Url::parse("http://example.com/x");
  ASSERT_TRUE(parsed.ok());
  Url first = std::move(*parsed);
  EXPECT_EQ(parsed->handle(), nullptr);
  Url second = std::move(first);
  EXPECT_EQ(second.text(), "http://example.com/x");
  Result<Url> other = Url::parse("https://other.example/");
  ASSERT_TRUE(other.ok());
  second = std::move(*other);
  EXPECT_EQ(second.host(), "other.example");
}

// RFC 3986 section 5.4, normal and abnormal examples.
TEST(ResolveReference, FollowsTheRfcExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"https://other/x", "https://other/x"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    Result<std::string> resolved = resolveReference(base, reference);
    ASSERT_TRUE(resolved.ok()) << resolved.message();
    EXPECT_EQ(*resolved, expected);
  }
}

TEST(ResolveReference, PlaylistEntriesAndFragments) {
  struct Case {
    std::string base, reference, expected;
  };
  const Case cases[] = {
      {"http://radio.example/dir/list.m3u", "stream.mp3", "http://radio.example/dir/stream.mp3"},
      {"https://radio.example:8443/dir/list.pls?x=1", "../live", "https://radio.example:8443/live"},
      {"http://radio.example/dir/list.m3u", "//cdn.example/s.aac", "http://cdn.example/s.aac"},
      {"http://a/b?q#old", "", "http://a/b?q"},
      {"http://a/b?q#old", "#new", "http://a/b?q#new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    Result<std::string> resolved = resolveReference(c.base, c.reference);
    ASSERT_TRUE(resolved.ok()) << resolved.message();
    EXPECT_EQ(*resolved, c.expected);
  }
}

TEST(ResolveReference, ReportsWhatDoesNotParse) {
  struct Case {
    std::string base, reference, message;
  };
  const Case cases[] = {
      {"/relative/base", "g", "parse URL: Bad scheme"},
      {"http://a/b", "http://a@b@c/", "resolve URL: Bad hostname"},
      {"http://a/b", "g:h", "resolve URL: Unsupported number of slashes following scheme"},
      {"http://a/b", std::string("g\0h", 3), "resolve URL: Malformed input to a URL function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    Result<std::string> resolved = resolveReference(c.base, c.reference);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.message(), c.message);
  }
}

TEST(QueryEscape, EscapesAllButUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"jazz fm", "jazz+fm"},
      {"a+b", "a%2Bb"},
      {"&=?/#%", "%26%3D%3F%2F%23%25"},
      {"*'()!", "%2A%27%28%29%21"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {std::string("\x00\x01\x7f\xff", 4), "%00%01%7F%FF"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(queryEscape(input), expected);
  }
}

TEST(QueryUnescape, DecodesAndKeepsMalformedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"jazz+fm", "jazz fm"},
      {"%41%2b%2B", "A++"},
      {"%C3%A9t%c3%a9", "\xc3\xa9t\xc3\xa9"},
      {"100%25", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"a%2", "a%2"},
      {"%%41", "%A"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(queryUnescape(input), expected);
  }
}

TEST(QueryEscape, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  EXPECT_EQ(queryUnescape(queryEscape(all)), all);
}

TEST(ParseQuery, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, Pairs> cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=two+words&c&=x&&d=%26",
       {{"a", "1"}, {"b", "two words"}, {"c", ""}, {"", "x"}, {"d", "&"}}},
      {"a=1=2&a=3", {{"a", "1=2"}, {"a", "3"}}},
      {"na%6De=v%61lue", {{"name", "value"}}},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(parseQuery(raw), expected);
  }
}

TEST(QueryValue, FirstValueOfTheKey) {
  const std::string raw = "station=Jazz+FM&tag=a&tag=b&st%61te=on&empty=";
  const std::pair<std::string, std::string> cases[] = {
      {"station", "Jazz FM"}, {"tag", "a"},    {"state", "on"},
      {"empty", ""},          {"missing", ""}, {"Tag", ""},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(queryValue(raw, key), expected);
  }
}

}  // namespace
}  // namespace quillon
