#include "gui_other/control_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "embedded/control_center.css.h"
#include "support/env.h"
#include "support/text.h"

namespace quillon {
namespace {

using testing::countOf;

constexpr char kAndroidHint[] =
    "You can leave this Control Center; the Agent continues while Android allows it to run. "
    "Reopen Quillon from the app icon to restore control.";
constexpr char kLinuxHint[] =
    "Closing this Control Center does not stop the Agent. Double-click the Quillon executable "
    "again to restore it.";

TEST(ControlPage, HintFollowsThePlatform) {
  struct Case {
    std::optional<std::string> android;
    const char* hint;
    const char* other;
  };
  const Case cases[] = {
      {"1", kAndroidHint, kLinuxHint},    {std::nullopt, kLinuxHint, kAndroidHint},
      {"0", kLinuxHint, kAndroidHint},    {" 1", kLinuxHint, kAndroidHint},
      {"true", kLinuxHint, kAndroidHint},
  };
  for (const Case& c : cases) {
    const testing::ScopedEnv env("QUILLON_ANDROID_APP", c.android);
    const std::string page = controlPage();
    const std::string label = c.android.value_or("(unset)");
    EXPECT_EQ(countOf(page, std::string("<div class=\"hint\">") + c.hint + "</div>"), 1u) << label;
    EXPECT_EQ(countOf(page, c.other), 0u) << label;
  }
}

TEST(ControlPage, CarriesTheControlCenterStylesheetOnce) {
  const testing::ScopedEnv env("QUILLON_ANDROID_APP", std::nullopt);
  const std::string page = controlPage();
  EXPECT_EQ(countOf(page, "<style>\n" + std::string(embedded::control_center_css) +
                              ".panel{max-width:850px}\n"),
            1u);
  EXPECT_EQ(countOf(page, "{{BASE_CSS}}"), 0u);
}

TEST(ControlPage, HasEveryElementTheScriptUses) {
  const testing::ScopedEnv env("QUILLON_ANDROID_APP", std::nullopt);
  const std::string page = controlPage();
  for (const char* id : {"status", "start", "stop", "exit", "recordings", "about", "token", "show",
                         "save", "switches", "keep-history", "notify-outages", "notify-degraded"}) {
    EXPECT_EQ(countOf(page, std::string("id=\"") + id + "\""), 1u) << id;
    EXPECT_EQ(countOf(page, std::string("byId('") + id + "')"), 1u) << id;
  }
}

TEST(ControlPage, CarriesTheFixedTexts) {
  const testing::ScopedEnv env("QUILLON_ANDROID_APP", std::nullopt);
  const std::string page = controlPage();
  const char* const parts[] = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Quillon V30E</title>",
      "<div class=\"brand\">Quillon V30E</div>",
      "Tarsel Studio · Network Monitoring + Local Radio / Recorder Bridge",
      "<div id=\"status\">Loading Agent status…</div>",
      "<a class=\"btn\" href=\"http://127.0.0.1:8765/dashboard\">OPEN QUILLON</a>",
      "id=\"start\">START</button>",
      "class=\"btn secondary\" id=\"stop\">STOP</button>",
      "class=\"btn danger\" id=\"exit\">END / EXIT</button>",
      "class=\"btn secondary\" id=\"recordings\">OPEN RECORDINGS</button>",
      "class=\"btn secondary\" id=\"about\">ABOUT</button>",
      "<summary>Advanced - Developer / Recovery</summary>",
      "<b>DEVICE TOKEN</b>",
      "<input type=\"password\" id=\"token\" placeholder=\"Paste or replace a recovery token\"",
      "class=\"btn secondary\" id=\"show\">SHOW</button>",
      "id=\"save\">SAVE RECOVERY TOKEN</button>",
      "<a class=\"btn secondary\" href=\"http://127.0.0.1:8765/connect\">PAIR / RECONNECT</a>",
      "<input type=\"checkbox\" id=\"keep-history\"> Keep network history when not signed "
      "in</label>",
      "<input type=\"checkbox\" id=\"notify-outages\"> Notify me when the connection drops</label>",
      "<input type=\"checkbox\" id=\"notify-degraded\"> Notify me when the line is "
      "degraded</label>",
      "'Quillon V30E (30.0.0)'",
      "'Stop Quillon and exit completely?'",
      "'Device token saved locally.'",
      "'Quillon stopped'",
      "'You can close this window.'",
      "setInterval(refresh, 1500)",
  };
  for (const char* part : parts) EXPECT_EQ(countOf(page, part), 1u) << part;
  // Every placeholder is filled.
  EXPECT_EQ(countOf(page, "{{"), 0u);
}

TEST(ControlPage, ButtonsNeverSubmit) {
  const std::string page = controlPage();
  EXPECT_EQ(countOf(page, "<button "), countOf(page, "<button type=\"button\" "));
  EXPECT_EQ(countOf(page, "<form"), 0u);
}

TEST(ControlPage, ReplyValuesNeverBecomeMarkup) {
  const std::string page = controlPage();
  EXPECT_EQ(countOf(page, "innerHTML"), 0u);
  EXPECT_EQ(countOf(page, "outerHTML"), 0u);
  EXPECT_EQ(countOf(page, "insertAdjacentHTML"), 0u);
  EXPECT_EQ(countOf(page, "document.write"), 0u);
}

}  // namespace
}  // namespace quillon
