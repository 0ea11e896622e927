// The settings text read and set one value at a time, as tables of cases, and the settings as JSON.
#include "core/tests/settings/settings_samples.h"

namespace larkspool::core {
namespace {

using namespace settings_samples;

// One whole config text and the checks on the settings it parses to. A row doesn't build on the
// row before it, so rows can be moved or added freely.
struct LoadCase {
  const char* name;
  // A string rather than a char pointer, because some rows join pieces made at run time by
  // repeat() and numbered_servers().
  std::string text;
  // Looks only at the fields its rule touches. A field expected at its default shows that the line
  // was skipped or its value turned down.
  std::function<void(const UserSettings&)> check;
};

// The table is built once, on the first call from a running test, and lives until the program
// ends, so the returned reference stays good. The lambdas capture nothing and read `def` and the
// sample helpers directly.
const std::vector<LoadCase>& load_cases() {
  static const std::vector<LoadCase> cases = {
      {"server joins the front of servers", "servers=a|b\nserver=c\n",
       [](const UserSettings& s) {
         // c is not among a and b, so it is put ahead of them and the order of the rest is kept.
         // Order counts here: the comparison is of the whole list.
         EXPECT_EQ(s.servers, (Strings{"c", "a", "b"}));
         EXPECT_EQ(s.server, "c");
       }},
      {"a listed server stays in place", "servers=a|b\nserver=b\n",
       [](const UserSettings& s) {
         // b is already listed, so it is neither moved to the front nor added a second time.
         EXPECT_EQ(s.servers, (Strings{"a", "b"}));
       }},
      {"empty servers gets the default back", "servers=\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{def}); }},
      {"pieces trimmed, empty ones dropped", "servers= a | |b\xC2\xA0|\nserver=a\n",
       [](const UserSettings& s) {
         // Splitting at the bars gives " a ", " ", "b" with a no-break space (C2 A0), and "".
         // Trimming takes the no-break space too, and the two pieces left empty are dropped.
         // server=a names a listed entry, so it adds nothing.
         EXPECT_EQ(s.servers, (Strings{"a", "b"}));
       }},
      {"a later servers line replaces the list", "servers=a\nservers=b\nserver=b\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{"b"}); }},
      {"blanks around the equals sign", "close_to_tray = 0\n",
       [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"empty boolean is false", "close_to_tray=\n", [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"Si is not a yes", "close_to_tray=Si\n", [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"sí is a yes", "start_hidden=sí\n", [](const UserSettings& s) { EXPECT_TRUE(s.start_hidden); }},
      {"plus sign", "host_enc_preset=+5\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 5u); }},
      {"negative", "host_enc_preset=-1\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"trailing letter", "host_enc_preset=5x\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"one past u32", "host_enc_preset=4294967296\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"file values out of range are the default", "host_enc_preset=99\nhost_enc_vbv=7\nhost_enc_min_qp=4294967295\n",
       [](const UserSettings& s) {
         // A number out of range in the file falls back to the default, while set_setting moves it
         // to the nearest end: 99 gives 0 here and 7 there.
         EXPECT_EQ(s.host_enc_preset, 0u);
         // 7 lies in the gap between 0 and 100, where no value is kept. The file reading gives 0,
         // though set_setting raises a 1 to 100.
         EXPECT_EQ(s.host_enc_vbv, 0u);
         // This is the largest 32-bit number, so it parses well and only the range check turns it
         // down.
         EXPECT_EQ(s.host_enc_min_qp, 0u);
       }},
      {"file values at the ends of their range stay", "host_enc_preset=7\nhost_enc_vbv=100\nhost_pad_kind=1\n",
       [](const UserSettings& s) {
         // 7 and 1 are the highest values of their fields and 100 is the lowest above zero, so a
         // range check that is off by one at these ends fails here.
         EXPECT_EQ(s.host_enc_preset, 7u);
         EXPECT_EQ(s.host_enc_vbv, 100u);
         EXPECT_EQ(s.host_pad_kind, 1u);
       }},
      {"accent loses its hashes", "accent=#ff0000\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, "ff0000"); }},
      {"accent of hashes only is empty", "accent=##\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, ""); }},
      // Saved as " # 3b82f6", it used to lose one more mark on every save.
      {"accent loses blanks between its hashes", "accent=# # 3b82f6\n",
       [](const UserSettings& s) { EXPECT_EQ(s.accent, "3b82f6"); }},
      {"empty accent keeps the default", "accent=\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, "D7E344"); }},
      {"empty server and language are ignored", "server=\nlanguage=\n",
       [](const UserSettings& s) {
         // An empty value is skipped for these two keys. For host_audio_device it is a real value
         // and clears the field, as a later row shows.
         EXPECT_EQ(s.server, def);
         EXPECT_EQ(s.language, "es");
       }},
      {"host_name keeps 32 characters", "host_name=" + repeat("x", 40) + "\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("x", 32)); }},
      {"host_name counts characters, not bytes", "host_name=" + repeat("ñ", 40) + "\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("ñ", 32)); }},
      {"keys are case-sensitive", "Server=c\nLANGUAGE=en\n",
       [](const UserSettings& s) {
         // Keys are compared exactly, so "Server" and "LANGUAGE" count as unknown keys and the
         // defaults stand.
         EXPECT_EQ(s.server, def);
         EXPECT_EQ(s.language, "es");
       }},
      {"a key after a byte-order mark is ignored", "\xEF\xBB\xBFlanguage=en\naccent=123456\n",
       [](const UserSettings& s) {
         // The three bytes of the mark become part of the first key, which then matches nothing.
         // Only that line is lost: the accent on the next one is still read.
         EXPECT_EQ(s.language, "es");
         EXPECT_EQ(s.accent, "123456");
       }},
      {"the last line wins", "language=en\nlanguage=fr\nhost_hdr=0\nhost_hdr=1\n",
       [](const UserSettings& s) {
         // "fr" is taken from a file although set_setting refuses it, so loading does not hold the
         // language to the ones offered.
         EXPECT_EQ(s.language, "fr");
         EXPECT_TRUE(s.host_hdr);
       }},
      {"comments, lines without = and unknown keys are skipped",
       "# language=en\nlanguage\nfoo=bar\n  #x=1\naccent=abc\n",
       [](const UserSettings& s) {
         // Neither the commented line nor the bare word sets the language. The accent comes last,
         // to show that reading goes on after each skipped line.
         EXPECT_EQ(s.language, "es");
         EXPECT_EQ(s.accent, "abc");
       }},
      {"CR LF lines and Unicode blanks", "\xE3\x80\x80language=en\r\nencryption=0\r\n",
       [](const UserSettings& s) {
         // The key follows an ideographic space (E3 80 80), which is trimmed like a plain one. The
         // CR must go as well, or the value would be "en\r" and not equal "en".
         EXPECT_EQ(s.language, "en");
         // Encryption is on by default, so false proves that the second line was read.
         EXPECT_FALSE(s.encryption);
       }},
      {"the value keeps later equals signs", "host_display=a=b\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_display, "a=b"); }},
      {"an empty device text empties the field", "host_audio_device=x\nhost_audio_device=\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_audio_device, ""); }},
      {"no final line feed", "host_max_mbps=40", [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 40u); }},
      // A file grown by an older program: the newest few are kept, longer ones go, the server in
      // use stays.
      {"servers keep the first few", "servers=" + numbered_servers(40) + "\nserver=s1:1\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, first_servers(servers_max_count)); }},
      {"a server past the bound comes to the front", "servers=" + numbered_servers(40) + "\nserver=s30:1\n",
       [](const UserSettings& s) {
         // One place fewer than the bound is filled from the list, because the server in use takes
         // the first. The result still has servers_max_count entries, and the last one that would
         // have fitted gives way.
         Strings want = first_servers(servers_max_count - 1);
         want.insert(want.begin(), "s30:1");
         EXPECT_EQ(s.servers, want);
       }},
      {"overlong servers are dropped",
       "servers=a:1|" + repeat("b", static_cast<int>(server_max_bytes) + 1) + "|c:1\nserver=a:1\n",
       [](const UserSettings& s) {
         // The middle entry is one byte too long and is dropped alone; its neighbours stay in
         // order. Length is what decides: other rows load names such as "a" with no port at all.
         EXPECT_EQ(s.servers, (Strings{"a:1", "c:1"}));
       }},
  };
  return cases;
}

// Each text is parsed into settings of its own that start from the defaults, so nothing carries
// over from row to row.
TEST(ParseSettingsText, Table) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    c.check(parse_settings_text(c.text));
  }
}

// Takes the same rules through a real config.ini, so that the store can't drift from
// parse_settings_text without a failure here.
TEST(ParseSettingsText, FromTheFileToo) {
  // Declared before the store, so it is destroyed after it and the folder outlives its user.
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  // Has to come before load(). write_text makes the data folder first, as the fresh temp root is
  // empty.
  write_text(env.data() / "config.ini", "servers=a|b\nserver=c\nhost_enc_preset=+5\n");
  UserSettings s = store.load();
  EXPECT_EQ(s.servers, (Strings{"c", "a", "b"}));
  EXPECT_EQ(s.host_enc_preset, 5u);
}

// Only a few exact lower-case words mean yes, after blanks are trimmed, the no-break space
// included. Everything else is false rather than an error: "2" shows that it is no test for
// nonzero, and "truee" that the whole word must match.
TEST(ParseSettingBool, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},       {"si", true},          {"sí", true},   {"on", true},    {"yes", true},    {"true", true},
      {" true\t", true}, {"\xC2\xA0yes", true}, {"Yes", false}, {"TRUE", false}, {"0", false},     {"no", false},
      {"off", false},    {"", false},           {"Si", false},  {"2", false},    {"truee", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_setting_bool(text), want);
  }
}

// Takes decimal digits after at most one plus sign. Nothing is trimmed at this level, so " 5" is
// refused, and set_setting must strip the blanks itself to read " 3 " as 3. 4294967295 is the top;
// one more is refused instead of wrapping to 0, and the twenty-digit row would overflow 64 bits
// too.
TEST(ParseSettingU32, Table) {
  // The optional keeps a real 0 apart from a text that is no number. host_max_mbps depends on
  // that: "0" is accepted and "muchos" refused.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"007", 7u},
      {"+5", 5u},
      {"4294967295", 4294967295u},
      {"+0", 0u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"++5", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_setting_u32(text);
    // ASSERT and not EXPECT: it leaves the test on a mismatch, so the dereference below can't
    // reach an empty optional.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// One set_setting call on default settings, with the answer it gives and the state it leaves.
// Refused rows are checked as well, since a refusal must leave the settings as they were.
struct SetCase {
  const char* key;
  std::string value;
  // True means the value was taken, not that something changed: a blank server and forgetting an
  // unlisted one both return true and leave the defaults.
  bool accepted;
  std::function<void(const UserSettings&)> check;
};

// Here numbers are clamped, and language and accent must be among those offered. The long accepted
// server has a host name of 63+1+63+1+63+1+61 = 253 characters, the longest DNS allows, before its
// port.
const std::vector<SetCase>& set_cases() {
  static const std::vector<SetCase> cases = {
      {"server", " 127.0.0.1:9000 ", true,
       [](const UserSettings& s) {
         EXPECT_EQ(s.server, "127.0.0.1:9000");
         // Fresh settings already list the default server, so the new one goes ahead of it and the
         // list has two entries.
         EXPECT_EQ(s.servers, (Strings{"127.0.0.1:9000", def}));
       }},
      {"server", def, true, [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{def}); }},
      {"server", "  ", true, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", repeat("a", 63) + "." + repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 61) + ":1", true,
       [](const UserSettings& s) { EXPECT_EQ(s.servers.size(), 2u); }},
      {"server", " [::1]:7575 ", true, [](const UserSettings& s) { EXPECT_EQ(s.server, "[::1]:7575"); }},
      // What no connection could use is refused and never joins the list the bridge rotates through.
      {"server", "hello world", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", "127.0.0.1:99999", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", "127.0.0.1", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", " " + repeat("a", static_cast<int>(server_max_bytes) - 1) + ":1 ", false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"forgetServer", " " + def + " ", true,
       [](const UserSettings& s) {
         // Forgetting takes the entry off the list but leaves `server` alone, even when it is the
         // same one. Setting does not refill the empty list, whereas loading an empty servers line
         // does.
         EXPECT_TRUE(s.servers.empty());
         EXPECT_EQ(s.server, def);
       }},
      {"forgetServer", "nothing-like-it", true, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", " en ", true, [](const UserSettings& s) { EXPECT_EQ(s.language, "en"); }},
      {"language", " ", false, [](const UserSettings& s) { EXPECT_EQ(s.language, "es"); }},
      // Only the languages and colours the window offers.
      {"language", "fr", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", "EN", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", "en-GB", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", " ##e2748c", true, [](const UserSettings& s) { EXPECT_EQ(s.accent, "E2748C"); }},
      {"accent", "57D7E2", true, [](const UserSettings& s) { EXPECT_EQ(s.accent, "57D7E2"); }},
      {"accent", " ##00ff00", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "red", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "D7E3440", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "", false, [](const UserSettings& s) { EXPECT_EQ(s.accent, "D7E344"); }},
      {"host_name", " PC\x01 de\x7f Ana\xC2\x85 ", true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, "PC de Ana"); }},
      {"host_name", repeat("é", 40), true, [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("é", 32)); }},
      {"host_audio_device", repeat("a", 300), true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_audio_device, repeat("a", 256)); }},
      {"host_display", " x ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_display, " x "); }},
      {"host_virtual_display_device", "", true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_virtual_display_device, ""); }},
      {"host_enc_preset", "99", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 7u); }},
      {"host_enc_preset", " 3 ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 3u); }},
      {"host_enc_preset", "x", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"host_enc_two_pass", "9", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_two_pass, 3u); }},
      {"host_enc_aq", "5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_aq, 2u); }},
      {"host_enc_vbv", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 0u); }},
      {"host_enc_vbv", "1", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 100u); }},
      {"host_enc_vbv", "100", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 100u); }},
      {"host_enc_vbv", "250", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 250u); }},
      {"host_enc_vbv", "401", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 400u); }},
      {"host_enc_vbv", "-5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 0u); }},
      {"host_enc_min_qp", "60", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_min_qp, 51u); }},
      {"host_max_mbps", "501", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      {"host_max_mbps", "500", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      // Past 500 a cap is 500; what is no whole number is refused, never read as "no cap".
      {"host_max_mbps", " 4294967295 ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      {"host_max_mbps", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 0u); }},
      {"host_max_mbps", "-5", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "4294967296", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "2.5", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "muchos", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", " ", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_pad_kind", "5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 1u); }},
      {"host_pad_kind", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 0u); }},
      {"host_pad_kind", "x", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 0u); }},
      {"start_with_windows", " yes ", true, [](const UserSettings& s) { EXPECT_TRUE(s.start_with_windows); }},
      {"host_remote", "nope", true, [](const UserSettings& s) { EXPECT_FALSE(s.host_remote); }},
      // Texts with a bound: one byte more changes nothing.
      {"language", repeat("l", language_max_bytes + 1), false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", repeat("l", 60000), false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", repeat("a", accent_max_bytes + 1), false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_display", repeat("d", display_device_max_bytes), true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_display.size(), display_device_max_bytes); }},
      {"host_display", repeat("d", display_device_max_bytes) + " ", false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_virtual_display_device", repeat("v", 60000), false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"servers", "a|b", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"Server", "a", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"unknown", "1", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
  };
  return cases;
}

TEST(SetSetting, Table) {
  for (const auto& c : set_cases()) {
    // Many rows share a key, so the trace needs the value too to tell them apart.
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Made anew for each row, so the comparisons with UserSettings{} hold whatever the earlier
    // rows set.
    UserSettings s;
    // EXPECT lets the check below run even when the answer is wrong, so a failure shows both the
    // answer and the state.
    EXPECT_EQ(set_setting(s, c.key, c.value), c.accepted);
    c.check(s);
  }
}

// Compares the text byte for byte: key order, camel-case names, unquoted numbers and no blanks
// between. A new field, a changed default or a different order has to be carried over here.
TEST(SettingsJson, DefaultsExactly) {
  EXPECT_EQ(settings_json(UserSettings{}),
            R"({"server":"192.168.1.50:7575","servers":["192.168.1.50:7575"],"startWithWindows":false,)"
            R"("startHidden":false,"closeToTray":true,"autoAttach":true,"notifications":true,"language":"es",)"
            R"("accent":"D7E344","encryption":true,"hostEnabled":true,"hostName":"","hostAudioDevice":"",)"
            R"("hostAudioSink":true,"hostDisplay":"","hostEncPreset":0,"hostEncTwoPass":0,"hostEncAq":0,)"
            R"("hostEncVbv":0,"hostEncMinQp":0,"hostVirtualDisplay":true,"hostVirtualDisplayDevice":"",)"
            R"("hostHdr":true,"hostMatchClientResolution":true,"hostInputMouse":true,"hostInputKeyboard":true,)"
            R"("hostInputGamepad":true,"hostPadKind":0,"hostMaxMbps":0,"hostRemote":true})");
}

TEST(SettingsJson, QuotesTextsAndReadsBack) {
  UserSettings s = everything_changed();
  // A quote, a line feed and a backslash can't stand bare in a JSON string, and ó takes two bytes
  // in UTF-8.
  s.host_name = "\"Salón\"\n\\";
  // An empty list must come out as an empty array, neither null nor the default server.
  s.servers = {};
  s.host_enc_min_qp = 4294967295u;  // the whole width, whatever the range the settings take
  // Parsing compares what the text means, not how it is escaped. Malformed output makes parse()
  // throw, which fails the test.
  auto json = nlohmann::json::parse(settings_json(s));
  EXPECT_EQ(json["hostName"], s.host_name);
  EXPECT_EQ(json["hostDisplay"], s.host_display);
  EXPECT_EQ(json["servers"], nlohmann::json::array());
  // Written through a signed 32-bit number it would come back as -1.
  EXPECT_EQ(json["hostEncMinQp"], 4294967295u);
  EXPECT_EQ(json["closeToTray"], false);
  // As many keys as the default text above holds, so a field left out or added shows up even if no
  // line here names it.
  EXPECT_EQ(json.size(), 30u);
}

}  // namespace
}  // namespace larkspool::core
