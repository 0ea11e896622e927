/*
 * Pins down four text-only helpers by exact input and output, with no web view or network
 * involved. The scheme tests go from a whole reply down to the path it is chosen by, so a failure
 * in both points to the path cutting. The script test looks for fragments of the generated text
 * and never runs it.
 */
#include "client-host/page_scheme.h"

#include <gtest/gtest.h>

namespace larkspool::client_host {
namespace {

TEST(PageScheme, PictureForAnyPathHoldingTheMarkPageForTheRest) {
  // Kept here as well as handed over, so the reply's body can be compared by pointer rather than
  // by content.
  auto picture = std::make_shared<const std::string>("\xff\xd8 picture");
  PageScheme scheme("<!doctype html>page", picture);
  struct Case {
    const char* uri;
    bool picture;
  };
  const Case cases[] = {
      {"qv://localhost/", false},
      {"qv://localhost", false},  // an empty path counts as the root
      {"qv://localhost/app.js", false},
      {"qv://localhost/anything/at/all", false},
      {"qv://localhost/__bg", true},
      {"qv://localhost/__bg?v=3", true},
      {"qv://localhost/img/x__bgy.jpg", true},
      {"qv://other-host/__bg", true},
      // The query never matters, nor the fragment.
      {"qv://localhost/?__bg", false},
      {"qv://localhost/#__bg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto reply = scheme.reply(c.uri);
    // Stops the test on a null body, which the page branch below would dereference.
    ASSERT_TRUE(reply.body);
    if (c.picture) {
      EXPECT_EQ(reply.content_type, "image/jpeg");
      EXPECT_EQ(reply.body, picture);  // served as it is, never copied
    } else {
      EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
      EXPECT_EQ(*reply.body, "<!doctype html>page");
    }
  }
}

TEST(SchemePath, AfterTheAuthorityBeforeTheQuery) {
  EXPECT_EQ(scheme_path("qv://localhost/a/b?c#d"), "/a/b");
  // With no slash after the authority, the query mark ends it and the path falls back to "/".
  EXPECT_EQ(scheme_path("qv://localhost?x"), "/");
  EXPECT_EQ(scheme_path("qv://localhost"), "/");
  EXPECT_EQ(scheme_path("/rel?x"), "/rel");
}

TEST(DocumentStartScript, BeaconsCarryPortAndTokenAndIpcIsFixed) {
  auto script = document_start_script(7581, "0123abcd", "ipc");
  EXPECT_NE(script.find("\"http://127.0.0.1:7581/__err?0123abcd&\""), std::string::npos);
  EXPECT_NE(script.find("\"init=\" + Date.now()"), std::string::npos);
  EXPECT_NE(script.find("configurable: false"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"ipc\"]"), std::string::npos);
  EXPECT_NE(script.find("securitypolicyviolation"), std::string::npos);
  // No global of its own: everything inside one function that swallows its own failures.
  EXPECT_TRUE(script.starts_with("(function () {"));
  // With an empty token, no beacon address may be left with a bare "?&".
  EXPECT_EQ(document_start_script(7580, "", "ipc").find("__err?&"), std::string::npos);
}

TEST(LocaleLanguage, FirstSetVariableWins) {
  struct Case {
    const char *all, *messages, *lang, *want;
  };
  // An empty string counts as unset, but "POSIX" counts as set: it yields no language and en_US
  // behind it is not tried.
  const Case cases[] = {
      {"", "", "en_US.UTF-8", "en-US"},
      {"", "", "fr_FR.UTF-8", "fr-FR"},
      {"", "", "es_ES@euro", "es-ES"},
      {"es_419.UTF-8", "", "en_US.UTF-8", "es-419"},
      {"", "de_DE.UTF-8", "en_US.UTF-8", "de-DE"},
      {"", "", "C.UTF-8", ""},
      {"POSIX", "", "en_US.UTF-8", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(locale_language(c.all, c.messages, c.lang), c.want);
  }
}

}  // namespace
}  // namespace larkspool::client_host
