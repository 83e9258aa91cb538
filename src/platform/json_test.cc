#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(EncodeJSON, EscapesMarkupAndLineSeparators) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // a neighbour of U+2028 stays as it is
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 becomes U+FFFD instead of throwing
      {"quote\"back\\", R"("quote\"back\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(Json(c.input)), c.want) << c.input;
}

TEST(EncodeJSON, MapsSortKeysRecordsKeepTheirOrder) {
  Json map = {{"zeta", 1}, {"Alpha", 2}, {"alpha", nullptr}, {"_x", true}};
  EXPECT_EQ(encodeJSON(map), R"({"Alpha":2,"_x":true,"alpha":null,"zeta":1})");

  OrderedJson record;
  record["id"] = 17;
  record["ok"] = false;
  record["result"] = OrderedJson{{"error", "invalid host"}};
  EXPECT_EQ(encodeJSON(record), R"({"id":17,"ok":false,"result":{"error":"invalid host"}})");
}

TEST(EncodeJSON, IndentedUsesTwoSpacesAndNoTrailingNewline) {
  OrderedJson record;
  record["cloud_url"] = "https://x/<y>";
  record["check_updates"] = true;
  EXPECT_EQ(encodeIndentedJSON(record),
            "{\n  \"cloud_url\": \"https://x/\\u003cy\\u003e\",\n  \"check_updates\": true\n}");
}

TEST(ParseJSON, WholeTextMustBeOneValue) {
  EXPECT_TRUE(parseJSON(R"({"a":1})").ok());
  EXPECT_FALSE(parseJSON("").ok());
  EXPECT_FALSE(parseJSON(R"({"a":1} x)").ok());
  EXPECT_FALSE(parseJSON(R"({"a":)").ok());
  EXPECT_EQ(parseJSON("nope").message().rfind("json: ", 0), 0u);
}

TEST(ParseFirstJSON, ReadsTheFirstValueOnly) {
  auto v = parseFirstJSON(R"({"token":"abc"} trailing)");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ((*v)["token"], "abc");
  EXPECT_FALSE(parseFirstJSON(R"({"token":"ab)").ok());  // cut off inside the value
  EXPECT_FALSE(parseFirstJSON("").ok());
}

TEST(ReadField, MatchesExactlyThenWithoutCase) {
  Json obj = {{"Token", "upper"}, {"token", "exact"}, {"EMAIL", "e"}};
  std::string token, email, missing = "kept";
  EXPECT_TRUE(readField(obj, "token", token).ok());
  EXPECT_EQ(token, "exact");
  EXPECT_TRUE(readField(obj, "email", email).ok());
  EXPECT_EQ(email, "e");
  EXPECT_TRUE(readField(obj, "device_name", missing).ok());
  EXPECT_EQ(missing, "kept");
}

TEST(ReadField, NullLeavesTheFieldAndWrongTypesFail) {
  Json obj = {{"n", nullptr}, {"s", "3"}, {"f", 2.5}, {"i", 7}, {"b", true}, {"big", UINT64_MAX}};
  int64_t n = 5;
  EXPECT_TRUE(readField(obj, "n", n).ok());
  EXPECT_EQ(n, 5);

  auto bad = readField(obj, "s", n);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "json: cannot read string into field s of type int64");
  EXPECT_FALSE(readField(obj, "f", n).ok());    // a fraction is no integer
  EXPECT_FALSE(readField(obj, "big", n).ok());  // does not fit
  EXPECT_TRUE(readField(obj, "i", n).ok());
  EXPECT_EQ(n, 7);

  double d = 0;
  EXPECT_TRUE(readField(obj, "i", d).ok());
  EXPECT_EQ(d, 7.0);
  bool b = false;
  EXPECT_TRUE(readField(obj, "b", b).ok());
  EXPECT_TRUE(b);
  std::string s;
  EXPECT_FALSE(readField(obj, "b", s).ok());
  Json nested;
  EXPECT_FALSE(readObjectField(obj, "s", nested).ok());
}

TEST(FindField, NonObjectsHaveNoFields) {
  EXPECT_EQ(findField(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(findField(Json("text"), "a"), nullptr);
}

TEST(LenientGetters, TypedValueOrTheFallback) {
  const Json obj = Json::parse(R"({"n": 2.5, "i": 3, "t": true, "f": false, "s": "text",
                                   "o": {"k": 1}, "a": [1], "z": null, "Mixed": 7})");
  const struct {
    const char* key;
    std::optional<double> number;
    std::optional<bool> flag;
    std::string text;
    bool object;
    bool array;
  } cases[] = {
      {"n", 2.5, std::nullopt, "", false, false},
      {"i", 3, std::nullopt, "", false, false},
      {"t", std::nullopt, true, "", false, false},
      {"f", std::nullopt, false, "", false, false},
      {"s", std::nullopt, std::nullopt, "text", false, false},
      {"o", std::nullopt, std::nullopt, "", true, false},
      {"a", std::nullopt, std::nullopt, "", false, true},
      {"z", std::nullopt, std::nullopt, "", false, false},
      {"absent", std::nullopt, std::nullopt, "", false, false},
      {"Mixed", 7, std::nullopt, "", false, false},
      {"mixed", std::nullopt, std::nullopt, "", false, false},  // keys match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(numberAt(obj, c.key), c.number);
    EXPECT_EQ(boolAt(obj, c.key), c.flag);
    EXPECT_EQ(trueAt(obj, c.key), c.flag.value_or(false));
    EXPECT_EQ(textAt(obj, c.key), c.text);
    EXPECT_EQ(objectAt(obj, c.key), c.object ? obj["o"] : Json::object());
    EXPECT_EQ(arrayAt(obj, c.key), c.array ? obj["a"] : Json::array());
  }
  // Not an object at all: every getter gives its fallback.
  EXPECT_EQ(numberAt(Json::array({1}), "0"), std::nullopt);
  EXPECT_EQ(textAt(Json("s"), "s"), "");
  EXPECT_TRUE(objectAt(Json(nullptr), "o").empty());
}

}  // namespace
}  // namespace quillon
