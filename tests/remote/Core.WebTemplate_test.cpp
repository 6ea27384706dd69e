// The page machinery: the JSON text of a document, Mustache rendering of it, and the answer a
// template writes.

#include "core/remote/Core.WebTemplate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/store/Core.Settings.h"

namespace qs {
namespace {

// The expected text shows keys written in the order they were first set, not sorted. Set and
// Append return a reference to the stored element, so nested values are filled in place; each
// reference is last used before its container grows again.
TEST(WebJSON, TextOfStringsArraysAndObjectsKeepsKeyOrder) {
  TWebJSON doc = TWebJSON::Object();
  doc.Set("zeta", "1");
  TWebJSON& list = doc.Set("rule", TWebJSON::Array());
  list.Append("a");
  TWebJSON& obj = list.Append(TWebJSON::Object());
  obj.Set("name", "x");
  obj.Set("empty", TWebJSON::Array());
  doc.Set("alpha", "2");
  // Setting a key again replaces its value where it stands.
  doc.Set("zeta", "3");
  // An empty array is written as [] instead of being dropped, and no spaces or line breaks are
  // added.
  EXPECT_EQ(doc.ToJSON(), R"({"zeta":"3","rule":["a",{"name":"x","empty":[]}],"alpha":"2"})");
  // This check ends the test on failure because the next line dereferences the pointer; an unknown
  // key gives null.
  ASSERT_NE(doc.Find("alpha"), nullptr);
  EXPECT_EQ(doc.Find("alpha")->Text(), "2");
  EXPECT_EQ(doc.Find("missing"), nullptr);
}

TEST(WebJSON, StringsAreEscapedAndAlwaysValidUtf8) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Json;
  };
  // Bytes that are not valid UTF-8 become U+FFFD one for one: the cut-off E2 80 gives two marks,
  // the surrogate ED A0 80 three. The control character case splits its literal after \x01,
  // because the hex escape would otherwise take the following b as another digit.
  const TCase cases[] = {
      {"plain", "web", R"("web")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line breaks and tab", "a\r\nb\tc", R"("a\r\nb\tc")"},
      {"other control characters", std::string("a\x01" "b\x1f", 4), R"("a\u0001b\u001f")"},
      {"an em dash passes as UTF-8", "5 minutes \u2014 Today 14:59", "\"5 minutes \u2014 Today 14:59\""},
      {"a four-byte character passes", "\U0001F600", "\"\U0001F600\""},
      {"a stray continuation byte", "a\x80z", "\"a\uFFFDz\""},
      {"a truncated sequence", "a\xE2\x80", "\"a\uFFFD\uFFFD\""},
      {"an overlong form", "\xC0\xAF", "\"\uFFFD\uFFFD\""},
      {"a surrogate", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"markup stays as it is", "</script>", R"("</script>")"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TWebJSON(c.Text).ToJSON(), c.Json) << c.Name;
}

TEST(WebJSON, SetOnAnArrayAndAppendOnAnObjectAreRefused) {
  TWebJSON list = TWebJSON::Array();
  TWebJSON obj = TWebJSON::Object();
  // Misuse of a container raises std::logic_error, unlike a bad template, which raises
  // std::runtime_error.
  EXPECT_THROW(list.Set("k", "v"), std::logic_error);
  EXPECT_THROW(obj.Append("v"), std::logic_error);
}

TEST(RenderMustache, VariablesAreEscapedAndSectionsFollowTheirValues) {
  TWebJSON doc = TWebJSON::Object();
  doc.Set("title", "<b>\"Tom\" & 'Jerry'</b>");
  TWebJSON& rules = doc.Set("rule", TWebJSON::Array());
  TWebJSON& first = rules.Append(TWebJSON::Object());
  first.Set("name", "one");
  // The rule and its quota both have a name, so opening quota inside rule shows which one wins:
  // daily, the inner one.
  first.Set("quota", TWebJSON::Object()).Set("name", "daily");
  TWebJSON& second = rules.Append(TWebJSON::Object());
  second.Set("name", "two");
  // The first rule has no perday key and this one has an empty array, so one case covers both ways
  // of having nothing to show.
  second.Set("perday", TWebJSON::Array());
  doc.Set("none", TWebJSON::Array());

  struct TCase {
    const char* Template;
    const char* Page;
  };
  const TCase cases[] = {
      {"{{title}}", "&lt;b&gt;&quot;Tom&quot; &amp; &apos;Jerry&apos;&lt;/b&gt;"},
      // An array repeats, an object opens once, a missing or empty value not at all.
      {"{{#rule}}[{{name}}]{{/rule}}", "[one][two]"},
      {"{{#rule}}{{#quota}}({{name}}){{/quota}}{{/rule}}", "(daily)"},
      {"{{#rule}}{{#perday}}x{{/perday}}{{/rule}}", ""},
      {"{{#none}}x{{/none}}{{#missing}}y{{/missing}}", ""},
      // Names are looked up in the current element first, then outward.
      {"{{#rule}}{{title}}|{{/rule}}", "&lt;b&gt;&quot;Tom&quot; &amp; &apos;Jerry&apos;&lt;/b&gt;|"
                                       "&lt;b&gt;&quot;Tom&quot; &amp; &apos;Jerry&apos;&lt;/b&gt;|"},
      {"{{missing}}.", "."},
  };
  for (const TCase& c : cases) EXPECT_EQ(RenderMustache(c.Template, doc), c.Page) << c.Template;
}

TEST(RenderMustache, ATemplateThatDoesNotParseRaisesWithTheParsersMessage) {
  const TWebJSON doc = TWebJSON::Object();
  // In turn: a section without its end, an end without a start, an end that names another section,
  // and a tag whose braces stay open.
  for (const char* broken : {"{{#rule}}never closed", "{{/rule}}", "{{#a}}{{/b}}", "{{unclosed"}) {
    try {
      RenderMustache(broken, doc);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining templates are
      // still tried.
      ADD_FAILURE() << broken << " rendered";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Web page template: "), std::string::npos) << e.what();
    }
  }
}

TEST(WebTemplate, WritesJsonWhenOutputSaysSoInAnyCaseAndTheRenderedPageOtherwise) {
  struct TCase {
    const char* Output;
    bool Json;
  };
  // The whole word has to match, so jsonx, which merely starts with json, gets the page.
  for (const TCase c : {TCase{"json", true}, TCase{"JSON", true}, TCase{"Json", true}, TCase{"", false},
                        TCase{"html", false}, TCase{"jsonx", false}}) {
    TCoreHttpRequest request;
    // An empty Output leaves Params untouched: that case stands for a request without the
    // parameter, not for one with an empty value.
    if (*c.Output) request.Params = {{"output", c.Output}};
    TCoreHttpResponse response;
    TWebTemplate page(request, response);
    page.Lines = {"<p>", "{{#rule}}{{name}}{{/rule}}", "</p>"};
    // Set returns the new array and Append the new object, so the chain builds one rule with one
    // name.
    page.Document.Set("rule", TWebJSON::Array()).Append(TWebJSON::Object()).Set("name", "a&b");
    page.WriteResponse();
    if (c.Json) {
      EXPECT_EQ(response.ContentType, "application/json; charset=utf-8") << c.Output;
      // The JSON answer ends with a newline and keeps the ampersand as it is.
      EXPECT_EQ(response.Content, "{\"rule\":[{\"name\":\"a&b\"}]}\n") << c.Output;
    } else {
      EXPECT_EQ(response.ContentType, "text/html; charset=utf-8") << c.Output;
      // The template lines are joined by newlines with none after the last, and the ampersand is
      // now escaped.
      EXPECT_EQ(response.Content, "<p>\na&amp;b\n</p>") << c.Output;
    }
  }
}

// The built-in usage template: a summary table per stream with the quota columns only for
// quota rules, and a table of days.
TEST(WebTemplate, TheDefaultUsageTemplateShowsQuotaColumnsOnlyForQuotaRules) {
  TWebJSON doc = TWebJSON::Object();
  TWebJSON& rules = doc.Set("rule", TWebJSON::Array());
  TWebJSON& quota = rules.Append(TWebJSON::Object());
  quota.Set("name", "web [10.0.0.1]");
  quota.Set("rate", "2 MB/s");
  // The quota has its own name. The captions must show the rule's name and the quota column this
  // one, so the quota section may not enclose the captions.
  TWebJSON& q = quota.Set("quota", TWebJSON::Object());
  q.Set("name", "Daily 1 GB");
  q.Set("type", "1 GB per day +100 MB");
  q.Set("expire", "9 hours \u2014 Today 23:59");
  q.Set("used", "42%");
  quota.Set("recv", "400 MB");
  quota.Set("send", "30 MB");
  quota.Set("total", "430 MB");
  TWebJSON& day = quota.Set("perday", TWebJSON::Array()).Append(TWebJSON::Object());
  day.Set("date", "Today");
  day.Set("recv", "400 MB");
  day.Set("send", "30 MB");
  day.Set("total", "430 MB");
  // Without quota and perday, this rule must lose the quota headings and cells but keep the
  // caption of its day table.
  TWebJSON& fixed = rules.Append(TWebJSON::Object());
  fixed.Set("name", "mail");
  fixed.Set("rate", "Unlimited");
  fixed.Set("recv", "1 kB");
  fixed.Set("send", "2 kB");
  fixed.Set("total", "3 kB");

  std::string text;
  for (const std::string& line : DefaultUsageTemplate()) text += line + "\n";
  const std::string page = RenderMustache(text, doc);
  // Fragments that span several cells also fix the order of the columns: Received has to follow
  // directly after Quota used, or after Current rate when there is no quota.
  for (const char* part : {"<caption>Usage summary for web [10.0.0.1]</caption>",
                           "<th>Current rate</th><th>Quota name</th><th>Quota type</th><th>Quota expires</th>"
                           "<th>Quota used</th><th>Received</th>",
                           "<td>2 MB/s</td><td>Daily 1 GB</td><td>1 GB per day +100 MB</td>"
                           "<td>9 hours \u2014 Today 23:59</td><td>42%</td><td>400 MB</td><td>30 MB</td>"
                           "<td class=\"sum\">430 MB</td>",
                           "<caption>Usage per day for web [10.0.0.1]</caption>",
                           "<tr><td>Today</td><td>400 MB</td><td>30 MB</td><td class=\"sum\">430 MB</td></tr>",
                           "<caption>Usage summary for mail</caption>",
                           "<tr><th>Current rate</th><th>Received</th><th>Sent</th><th>Total</th></tr>",
                           "<tr><td>Unlimited</td><td>1 kB</td><td>2 kB</td><td class=\"sum\">3 kB</td></tr>",
                           "<caption>Usage per day for mail</caption>"})
    EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
}

}  // namespace
}  // namespace qs
