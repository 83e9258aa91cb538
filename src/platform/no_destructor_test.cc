#include "platform/no_destructor.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

// Counts its destructor runs, so the test can see that the holder never calls it.
struct Counted {
  explicit Counted(int* destroyed, std::string text)
      : destroyed(destroyed), text(std::move(text)) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  std::string text;
};

TEST(NoDestructorTest, BuildsWithArgumentsAndNeverDestroys) {
  int destroyed = 0;
  {
    NoDestructor<Counted> held(&destroyed, "kept");
    EXPECT_EQ(held->text, "kept");
    // Short texts only: they live inside the string, so the never-run destructor leaks nothing.
    held->text += "!";
    EXPECT_EQ((*held).text, "kept!");
    const NoDestructor<Counted>& constant = held;
    EXPECT_EQ(constant.get()->text, "kept!");
  }
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace quillon
