#include "platform/html.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(EscapeHTML, EachCharacterOnceInOnePass) {
  struct Case {
    std::string input;
    std::string quote;
    std::string want;
  } cases[] = {
      {"a<b>&\"c'", "&quot;", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"a<b>&\"c'", "&#34;", "a&lt;b&gt;&amp;&#34;c&#39;"},
      {"&amp;", "&quot;", "&amp;amp;"},
      {"plain caf\xC3\xA9", "&quot;", "plain caf\xC3\xA9"},
      {"", "&quot;", ""},
      {"\u00e9\u2028", "&quot;", "\u00e9\u2028"},
      {"<a href=\"x\" title='y'>&</a>", "&#34;",
       "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeHTML(c.input, c.quote), c.want) << c.input;
}

TEST(FillPage, EscapesEveryValueAndLeavesUnknownNamesAlone) {
  struct Case {
    std::string page;
    std::string want;
  } cases[] = {
      {"<b>{{NAME}}</b>", "<b>a&lt;b&gt; &amp; &#34;q&#34;</b>"},
      {"{{NAME}}{{NAME}}", "a&lt;b&gt; &amp; &#34;q&#34;a&lt;b&gt; &amp; &#34;q&#34;"},
      {"x={{OTHER}};", "x=&#39;{{&#39;;"},
      {"if (a) {{ b(); }}", "if (a) {{ b(); }}"},
      {"{{MISSING}} stays", "{{MISSING}} stays"},
      {"open {{ without end", "open {{ without end"},
      {"{{ {{NAME}} }}", "{{ a&lt;b&gt; &amp; &#34;q&#34; }}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillPage(c.page, {{"NAME", "a<b> & \"q\""}, {"OTHER", "'{{'"}}, "&#34;"), c.want)
        << c.page;
  }
}

TEST(FillPage, SectionsAndMarkup) {
  struct Case {
    std::string page;
    std::string want;
  } cases[] = {
      {"a{{#ON}}<b>{{NAME}}</b>{{/ON}}c", "a<b>x&amp;y</b>c"},
      {"a{{#OFF}}<b>{{NAME}}</b>{{/OFF}}c", "ac"},
      {"{{#OFF}}hidden{{/OFF}}{{#ON}}shown{{/ON}}", "shown"},
      {"{{#OFF}}never closed", ""},
      {"<style>{{CSS}}</style>", "<style>p{a:\"b\"}</style>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillPage(c.page, {{"NAME", "x&y"},
                                {"ON", "1"},
                                {"OFF", ""},
                                {"CSS", "p{a:\"b\"}", true}}),
              c.want)
        << c.page;
  }
}

}  // namespace
}  // namespace quillon
