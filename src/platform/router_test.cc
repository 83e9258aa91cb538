#include "platform/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_request.h"

namespace quillon {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// Serves one request through the router as the server does once the check hook has passed it.
FakeResponse serve(const Router& router, const std::string& method, const std::string& path) {
  FakeRequest request(method, path);
  FakeResponse response;
  const Router::Route* route = router.find(path);
  if (route != nullptr) router.serve(*route, request, response);
  return response;
}

Handler answer(std::string text) {
  return [text](HttpRequest& request, HttpResponse& response) {
    response.send(200, text + " " + request.method());
  };
}

TEST(RouterTest, ARouteServesItsMethodsAndRefusesTheRest) {
  Router router;
  router.handle("/any", answer("any"));
  router.handle("/post", {"POST"}, answer("post"));
  router.handle("/read", {"GET", "HEAD"}, answer("read"));
  router.handle(
      "/own",
      {{"PUT"},
       [](HttpRequest& request, HttpResponse& response, const std::vector<std::string>& allowed) {
         response.send(418, request.method() + " not " + allowed.front());
       }},
      answer("own"));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"DELETE", "/any", 200, "any DELETE"},
           {"POST", "/post", 200, "post POST"},
           {"GET", "/post", 405, "method\n"},
           {"post", "/post", 405, "method\n"},
           {"OPTIONS", "/post", 405, "method\n"},
           {"HEAD", "/read", 200, "read HEAD"},
           {"GET", "/read", 200, "read GET"},
           {"POST", "/read", 405, "method\n"},
           {"PUT", "/own", 200, "own PUT"},
           {"GET", "/own", 418, "GET not PUT"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    FakeResponse response = serve(router, c.method, c.path);
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.sends, 1);
    if (c.status == 405) {
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouterTest, TheRoutersRefusalHearsTheAllowedMethods) {
  Router router;
  router.methodNotAllowed(
      [](HttpRequest&, HttpResponse& response, const std::vector<std::string>& allowed) {
        std::string names;
        for (const std::string& name : allowed) names += name + ";";
        response.setHeader("Allow", names);
        response.send(405, "no");
      });
  router.handle("/read", {"GET", "HEAD"}, answer("read"));
  router.handle("/own",
                {{"POST"},
                 [](HttpRequest&, HttpResponse& response, const std::vector<std::string>&) {
                   response.send(409, "own");
                 }},
                answer("own"));

  FakeResponse refused = serve(router, "PUT", "/read");
  EXPECT_EQ(refused.status(), 405);
  EXPECT_EQ(refused.header("Allow"), "GET;HEAD;");
  EXPECT_EQ(refused.body(), "no");
  // A route's own refusal comes before the router's.
  FakeResponse own = serve(router, "GET", "/own");
  EXPECT_EQ(own.status(), 409);
  EXPECT_EQ(own.body(), "own");
  EXPECT_FALSE(own.hasHeader("Allow"));
}

TEST(RouterTest, RegisteringAPathAgainReplacesItsMethodsToo) {
  Router router;
  router.handle("/x", {"POST"}, answer("first"));
  router.handle("/x", answer("second"));
  EXPECT_EQ(serve(router, "GET", "/x").body(), "second GET");
  router.handle("/x", {"PUT"}, answer("third"));
  EXPECT_EQ(serve(router, "GET", "/x").status(), 405);
  EXPECT_EQ(serve(router, "PUT", "/x").body(), "third PUT");
}

}  // namespace
}  // namespace quillon
