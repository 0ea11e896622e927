/*
 * Follows status and pairing news from the publishing call to the JSON text an open page receives,
 * and checks the shared state of the bridge behind it. A status goes two ways: into a slot that
 * keeps the latest one, and as an event to the pages subscribed at that moment. The kept text also
 * decides whether a new status is a repeat. The remaining tests cover the one-use pairing code,
 * the running host's slot and the parts a context must be given.
 */
#include "client-vh/context/ui_events.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client-vh/context/bridge_context.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/tests/poison.h"

namespace larkspool::client_vh {
namespace {

TEST(PublishStatus, KeptForLaterPagesEvenWithNoneOpen) {
  auto context = test_bridge_context(true, core::program_log());
  publish_status(context.events, *context.status, "Conectando con el servidor…", false);
  EXPECT_EQ(context.status->get().value(),
            std::optional<std::string>("{\"text\":\"Conectando con el servidor…\",\"online\":false}"));

  // Subscribing replays nothing: the first item this page gets is the status published next. A
  // page opened late has to read the kept slot for the earlier one.
  auto page = context.events.subscribe();
  publish_status(context.events, *context.status, "dice \"hola\"\n", true);
  auto item = page.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<UiEvent>(*item));
  EXPECT_STREQ(std::get<UiEvent>(*item).name, "status");
  // Quotes and the line break must leave as JSON escapes, or the page could not parse the payload.
  EXPECT_EQ(std::get<UiEvent>(*item).payload, "{\"text\":\"dice \\\"hola\\\"\\n\",\"online\":true}");
}

// The page's key and the parts its words name go beside the text, which stays as it was; a line
// without a key sends the fields it always did.
TEST(PublishStatus, AKeyAndItsValuesGoBesideTheText) {
  auto context = test_bridge_context(true, core::program_log());
  auto page = context.events.subscribe();
  // The values go out as JSON strings in the order given here, so the seconds arrive as "8" and
  // not as a number.
  publish_status(context.events, *context.status,
                 StatusLine{.text = "Conectado con el servidor \"a\". Esperando al mando…",
                            .key = "main.status.waitingPad",
                            .values = {{"server", "\"a\""}, {"seconds", "8"}}},
                 true);
  // A key without values still sends an empty values object, while the plain text on the next line
  // sends neither field.
  publish_status(context.events, *context.status, StatusLine{.text = "x", .key = "main.status.switching"}, true);
  publish_status(context.events, *context.status, "x", true);
  std::vector<std::string> sent;
  // Takes what is queued without waiting; items that are not a UiEvent are skipped.
  while (auto item = page.try_recv())
    if (auto* event = std::get_if<UiEvent>(&*item)) sent.push_back(event->payload);
  EXPECT_EQ(sent,
            (std::vector<std::string>{R"({"text":"Conectado con el servidor \"a\". Esperando al mando…","online":true,)"
                                      R"("key":"main.status.waitingPad","values":{"server":"\"a\"","seconds":"8"}})",
                                      R"({"text":"x","online":true,"key":"main.status.switching","values":{}})",
                                      R"({"text":"x","online":true})"}));
}

// Four calls give three events. The second equals the kept status and is dropped; the third
// differs only in its online flag and is sent; the fourth matches the first but not the one kept
// last, so it is sent too. Only the latest status counts for the comparison.
TEST(PublishStatus, TheKeptStatusIsNotSentAgain) {
  auto context = test_bridge_context(true, core::program_log());
  auto page = context.events.subscribe();
  publish_status(context.events, *context.status, "Sin conexión. Reintentando en 8 s…", false);
  publish_status(context.events, *context.status, "Sin conexión. Reintentando en 8 s…", false);
  publish_status(context.events, *context.status, "Sin conexión. Reintentando en 8 s…", true);
  publish_status(context.events, *context.status, "Sin conexión. Reintentando en 8 s…", false);
  std::vector<std::string> sent;
  while (auto item = page.try_recv())
    if (auto* event = std::get_if<UiEvent>(&*item)) sent.push_back(event->payload);
  EXPECT_EQ(sent, (std::vector<std::string>{"{\"text\":\"Sin conexión. Reintentando en 8 s…\",\"online\":false}",
                                            "{\"text\":\"Sin conexión. Reintentando en 8 s…\",\"online\":true}",
                                            "{\"text\":\"Sin conexión. Reintentando en 8 s…\",\"online\":false}"}));
}

TEST(PublishStatus, PoisonedSlotStillSends) {
  auto context = test_bridge_context(true, core::program_log());
  auto page = context.events.subscribe();
  // With the slot unreadable there is no earlier status to compare with, and the event must go out
  // all the same: losing the kept copy must not silence the open pages.
  core::test_support::poison(*context.status);
  publish_status(context.events, *context.status, "x", true);
  EXPECT_TRUE(page.try_recv().has_value());
}

TEST(PublishPairingCleared, AlwaysSaysNotNeeded) {
  auto context = test_bridge_context(true, core::program_log());
  auto page = context.events.subscribe();
  // Takes no pairing state, so the payload is the same for each call.
  publish_pairing_cleared(context.events);
  auto item = page.try_recv();
  ASSERT_TRUE(item && std::holds_alternative<UiEvent>(*item));
  EXPECT_STREQ(std::get<UiEvent>(*item).name, "pairing");
  EXPECT_EQ(std::get<UiEvent>(*item).payload, "{\"needed\":false}");
}

TEST(BridgeContext, PairingCodeTakenOnceAndLastWins) {
  auto context = test_bridge_context(false, core::program_log());
  // The false handed to the context above is what the host's enabled flag starts with.
  EXPECT_FALSE(context.host_slot->enabled.load());
  set_pairing_code(*context.pairing_code, "111111");
  // The slot holds one code: the second replaces the first rather than queueing behind it. Taking
  // it empties the slot, so a code cannot be used for two attempts.
  set_pairing_code(*context.pairing_code, "222222");
  EXPECT_EQ(take_pairing_code(*context.pairing_code), std::optional<std::string>("222222"));
  EXPECT_EQ(take_pairing_code(*context.pairing_code), std::nullopt);
}

TEST(BridgeContext, RunningHostClearedByAbsent) {
  auto context = test_bridge_context(true, core::program_log());
  // An empty value stands for no running host, and asking for its controls then gives null, which
  // callers must check for.
  set_running_host(*context.host_slot, {});
  EXPECT_EQ(running_host_controls(*context.host_slot), nullptr);
  EXPECT_FALSE(text_slot_is_set(context.host_slot->host_json));
  // Even an empty JSON object counts as a set text; being set depends on the slot holding a
  // string, not on what the string says.
  context.host_slot->host_json.set(std::string("{}"));
  EXPECT_TRUE(text_slot_is_set(context.host_slot->host_json));
  EXPECT_EQ(cached_host_json(*context.host_slot), std::optional<std::string>("{}"));
}

// The state is made on the program's one settings store and blocking pool: none is made in place of
// one not handed in.
TEST(BridgeContext, RefusesAMissingSettingsStoreOrPool) {
  core::test_support::TempPlaces temp;
  auto places = test_file_places(temp);
  auto settings = std::make_shared<core::SettingsStore>(temp.places(), core::program_log());
  auto pool = std::make_shared<core::BlockingPool>(1, core::program_log());
  // Each call leaves out just one of the two, so either check missing on its own would show here.
  // The cast discards the result, as only the exception matters.
  EXPECT_THROW((void)make_bridge_context(false, places, settings, nullptr, core::program_log()), std::invalid_argument);
  EXPECT_THROW((void)make_bridge_context(false, places, nullptr, pool, core::program_log()), std::invalid_argument);
  auto context = make_bridge_context(false, places, settings, pool, core::program_log());
  // Comparing shared pointers compares addresses: the context must hold these very objects, not
  // others built alike.
  EXPECT_EQ(context.blocking_pool, pool);
  EXPECT_EQ(context.settings, settings);
  EXPECT_EQ(context.places.data.local_app_data, temp.root().string());  // the files go where the start said
}

}  // namespace
}  // namespace larkspool::client_vh
