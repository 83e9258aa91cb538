#include "platform/curl_loader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

TEST(CurlLoaderTest, LoadsOnceAndForwardsEachKindOfArgument) {
  ASSERT_TRUE(loadCurl().ok()) << loadCurl().message();
  EXPECT_TRUE(loadCurl().ok());
  EXPECT_EQ(std::string(curl_easy_strerror(CURLE_OK)), "No error");

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  // A long, a size and a callback: libcurl refuses values it cannot have read right.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 7L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  curl_write_callback discard = [](char*, size_t size, size_t count, void*) {
    return size * count;
  };
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
  curl_easy_cleanup(easy);
}

}  // namespace
}  // namespace quillon
