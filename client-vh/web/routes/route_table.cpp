// The route table.
#include "client-vh/web/routes/route_table.h"

#include <array>

namespace larkspool::client_vh {

namespace {

enum class Match { Exact, ExactOrQuery, Prefix };

struct RouteRow {
  std::string_view path;
  Match match;
  UiRoute route;
};

// Longer paths come before the shorter ones they start with, so the first match is the longest.
constexpr std::array<RouteRow, 42> rows{{
    {"/__activate", Match::Exact, UiRoute::Activate},
    {"/__bg", Match::Exact, UiRoute::Background},
    {"/stream", Match::Exact, UiRoute::Stream},
    {"/__diag", Match::ExactOrQuery, UiRoute::Diag},  // ?lang=en: in the asking page's language
    {"/__peers/forget", Match::Prefix, UiRoute::PeersForget},
    {"/__peers", Match::ExactOrQuery, UiRoute::Peers},
    {"/__host/pin/refuse-others", Match::ExactOrQuery, UiRoute::HostPinRefuseOthers},
    {"/__host/pin/refuse", Match::ExactOrQuery, UiRoute::HostPinRefuse},
    {"/__host/pin", Match::ExactOrQuery, UiRoute::HostPin},
    {"/__host/clients", Match::Prefix, UiRoute::HostClients},
    {"/__host/forget-keep", Match::ExactOrQuery, UiRoute::HostForgetKeep},
    {"/__host/forget", Match::Prefix, UiRoute::HostForget},
    {"/__host/keep-both", Match::ExactOrQuery, UiRoute::HostKeepBoth},
    {"/__host/trust", Match::Prefix, UiRoute::HostTrust},
    {"/__host/cancel", Match::Prefix, UiRoute::HostCancel},
    {"/__host/pending", Match::Prefix, UiRoute::HostPending},
    {"/__host/decide", Match::Prefix, UiRoute::HostDecide},
    {"/__host/apps/save", Match::Prefix, UiRoute::HostAppsSave},
    {"/__host/apps/remove", Match::Prefix, UiRoute::HostAppsRemove},
    {"/__host/apps", Match::Prefix, UiRoute::HostApps},
    {"/__host/displays", Match::Prefix, UiRoute::HostDisplays},
    {"/__host/audio-devices", Match::Prefix, UiRoute::HostAudioDevices},
    {"/__host/speakers", Match::Prefix, UiRoute::HostSpeakers},
    {"/__host/tone", Match::Prefix, UiRoute::HostTone},
    {"/__host/stage", Match::Prefix, UiRoute::HostStage},
    {"/__host/tags", Match::Prefix, UiRoute::HostTags},
    {"/__host/cover", Match::Prefix, UiRoute::HostCover},
    {"/__host", Match::ExactOrQuery, UiRoute::Host},
    {"/app.js", Match::Prefix, UiRoute::AppJs},
    {"/__jsok", Match::Prefix, UiRoute::JsOk},
    {"/__jserr", Match::Prefix, UiRoute::JsErr},
    {"/__err", Match::Prefix, UiRoute::Err},
    {"/note", Match::Prefix, UiRoute::Note},
    {"/select", Match::Prefix, UiRoute::Select},
    {"/uistate", Match::Prefix, UiRoute::UiState},
    {"/haptics", Match::Prefix, UiRoute::Haptics},
    {"/vibrate", Match::Prefix, UiRoute::Vibrate},
    {"/rumble", Match::Prefix, UiRoute::Rumble},
    {"/config/set", Match::Prefix, UiRoute::ConfigSet},
    {"/config", Match::Prefix, UiRoute::Config},
    {"/__pair", Match::Prefix, UiRoute::Pair},
    {"/__update", Match::Prefix, UiRoute::Update},
}};

bool matches(const RouteRow& row, std::string_view target) {
  switch (row.match) {
    case Match::Exact: return target == row.path;
    case Match::ExactOrQuery:
      return target == row.path ||
             (target.starts_with(row.path) && target.size() > row.path.size() && target[row.path.size()] == '?');
    case Match::Prefix: return target.starts_with(row.path);
  }
  return false;
}

}  // namespace

UiRoute match_route(std::string_view target) {
  for (const auto& row : rows)
    if (matches(row, target)) return row.route;
  return UiRoute::Page;
}

bool answers_without_origin(UiRoute route) {
  switch (route) {
    case UiRoute::Page:
    case UiRoute::AppJs:
    case UiRoute::Background:
    case UiRoute::Err:
    case UiRoute::JsOk:
    case UiRoute::JsErr:
    case UiRoute::Activate:
    case UiRoute::HostCover: return true;
    default: return false;
  }
}

bool answers_without_token(UiRoute route) {
  switch (route) {
    case UiRoute::Page:
    case UiRoute::AppJs:
    case UiRoute::Background: return true;
    default: return false;
  }
}

std::string_view route_path(UiRoute route) {
  for (const auto& row : rows)
    if (row.route == route) return row.path;
  return "";
}

}  // namespace larkspool::client_vh
