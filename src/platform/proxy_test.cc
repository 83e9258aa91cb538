#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/env.h"

namespace quillon {
namespace {

TEST(NoProxyMatches, NamesAddressesAndNetworks) {
  const struct {
    const char* list;
    const char* host;
    bool exempt;
  } cases[] = {
      {"*", "anything.example", true},
      {" * ", "203.0.113.10", true},
      {"example.org", "example.org", true},
      {"example.org", "EXAMPLE.org", true},
      {"example.org", "www.example.org", true},
      {".example.org", "www.example.org", true},
      {".example.org", "example.org", true},
      {"example.org.", "example.org.", true},
      {"example.org", "badexample.org", false},
      {"www.example.org", "example.org", false},
      {"example.org, .public.test", "public.test", true},
      {"example.org\tpublic.test", "public.test", true},
      {"", "example.org", false},
      {"203.0.113.10", "203.0.113.10", true},
      {"203.0.113.0/24", "203.0.113.10", true},
      {"203.0.113.0/25", "203.0.113.200", false},
      {"203.0.113.10/33", "203.0.113.10", true},  // more bits than an address has: all of it
      {"203.0.113.0/33", "203.0.113.10", false},
      {"203.0.113.0/x", "203.0.113.10", false},
      {"203.0.113.0/", "203.0.113.10", false},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"2001:db8::/32", "2001:db8::10", true},
      {"2001:db8::/32", "2001:db9::10", false},
      {"203.0.113.10", "public.test", false},  // an address entry never matches a name
      {"public.test", "203.0.113.10", false},  // nor a name entry an address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.exempt) << "'" << c.list << "' " << c.host;
  }
}

TEST(NoProxyList, AddsLoopbackToTheEnvironmentsList) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    const char* list;
  } cases[] = {
      {{}, "localhost,127.0.0.0/8,::1"},
      {{{"no_proxy", "example.org"}}, "example.org,localhost,127.0.0.0/8,::1"},
      {{{"NO_PROXY", " example.org "}}, "example.org,localhost,127.0.0.0/8,::1"},
      {{{"no_proxy", "a.test"}, {"NO_PROXY", "b.test"}}, "a.test,localhost,127.0.0.0/8,::1"},
      {{{"no_proxy", "*"}}, "*"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    testing::setProxyEnv(env, c.env);
    EXPECT_EQ(noProxyList(), c.list);
  }
}

TEST(EnvironmentProxy, ChoosesByScheme) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {{}, "http://example.org/", ""},
      {{{"http_proxy", "http://p:1"}}, "http://example.org/", "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "https://example.org/", ""},
      {{{"https_proxy", "http://s:2"}}, "https://example.org/", "http://s:2"},
      {{{"HTTPS_PROXY", "http://s:3"}}, "https://example.org/", "http://s:3"},
      {{{"all_proxy", "http://a:4"}}, "https://example.org/", "http://a:4"},
      {{{"ALL_PROXY", "http://a:5"}}, "http://example.org/", "http://a:5"},
      {{{"http_proxy", "http://p:1"}, {"all_proxy", "http://a:4"}}, "http://example.org/",
       "http://p:1"},
      {{{"http_proxy", "http://p:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"http_proxy", "http://p:1"}}, "http://localhost/", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", ".example.org"}}, "http://www.example.org/",
       ""},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "other.test"}}, "http://example.org/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    testing::setProxyEnv(env, c.env);
    Result<Url> url = Url::parse(c.url);
    ASSERT_TRUE(url.ok()) << url.message();
    EXPECT_EQ(environmentProxy(*url), c.proxy) << c.url;
  }
}

// Only the lower-case form: CGI servers set HTTP_PROXY from a request's Proxy header.
TEST(EnvironmentProxy, IgnoresUpperCaseHttpProxy) {
  testing::ScopedEnv env;
  testing::setProxyEnv(env, {{"HTTP_PROXY", "http://evil:1"}});
  Result<Url> url = Url::parse("http://example.org/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(environmentProxy(*url), "");
}

}  // namespace
}  // namespace quillon
