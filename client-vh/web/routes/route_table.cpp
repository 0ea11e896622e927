// The route table.
#include "client-vh/web/routes/route_table.h"

#include <array>

namespace larkspool::client_vh {

namespace {

// Turns a request target into a route by walking one table in order, and answers questions about a
// route from the same table or from short switches. match_route takes the first row whose path
// fits under that row's Match rule, while route_family and route_path search the other way, from
// route to row. Page has no row, so it is what an unmatched target gets, and the reverse lookups
// end in a fallback for it. The table is constant, so calls share no changing state.
enum class Match { Exact, ExactOrQuery, Prefix };

// Each route has one row. The reverse lookups stop at the first row with the route, so a second
// path for the same route would match requests but its path and family would never be reported.
struct RouteRow {
  std::string_view path;
  Match match;
  UiRoute route;
  RouteFamily family;
};

// Longer paths come before the shorter ones they start with, so the first match is the longest.
constexpr std::array<RouteRow, 42> rows{{
    {"/__activate", Match::Exact, UiRoute::Activate, RouteFamily::Bridge},
    {"/__bg", Match::Exact, UiRoute::Background, RouteFamily::Bridge},
    {"/stream", Match::Exact, UiRoute::Stream, RouteFamily::Stream},
    {"/__diag", Match::ExactOrQuery, UiRoute::Diag, RouteFamily::Bridge},  // ?lang=en: in the asking page's language
    {"/__peers/forget", Match::Prefix, UiRoute::PeersForget, RouteFamily::Bridge},
    {"/__peers", Match::ExactOrQuery, UiRoute::Peers, RouteFamily::Bridge},
    {"/__host/pin/refuse-others", Match::ExactOrQuery, UiRoute::HostPinRefuseOthers, RouteFamily::Host},
    {"/__host/pin/refuse", Match::ExactOrQuery, UiRoute::HostPinRefuse, RouteFamily::Host},
    {"/__host/pin", Match::ExactOrQuery, UiRoute::HostPin, RouteFamily::Host},
    {"/__host/clients", Match::Prefix, UiRoute::HostClients, RouteFamily::Host},
    {"/__host/forget-keep", Match::ExactOrQuery, UiRoute::HostForgetKeep, RouteFamily::Host},
    {"/__host/forget", Match::Prefix, UiRoute::HostForget, RouteFamily::Host},
    {"/__host/keep-both", Match::ExactOrQuery, UiRoute::HostKeepBoth, RouteFamily::Host},
    {"/__host/trust", Match::Prefix, UiRoute::HostTrust, RouteFamily::Host},
    {"/__host/cancel", Match::Prefix, UiRoute::HostCancel, RouteFamily::Host},
    {"/__host/pending", Match::Prefix, UiRoute::HostPending, RouteFamily::Host},
    {"/__host/decide", Match::Prefix, UiRoute::HostDecide, RouteFamily::Host},
    {"/__host/apps/save", Match::Prefix, UiRoute::HostAppsSave, RouteFamily::Host},
    {"/__host/apps/remove", Match::Prefix, UiRoute::HostAppsRemove, RouteFamily::Host},
    {"/__host/apps", Match::Prefix, UiRoute::HostApps, RouteFamily::Host},
    {"/__host/displays", Match::Prefix, UiRoute::HostDisplays, RouteFamily::Host},
    {"/__host/audio-devices", Match::Prefix, UiRoute::HostAudioDevices, RouteFamily::Host},
    {"/__host/speakers", Match::Prefix, UiRoute::HostSpeakers, RouteFamily::Host},
    {"/__host/tone", Match::Prefix, UiRoute::HostTone, RouteFamily::Host},
    {"/__host/stage", Match::Prefix, UiRoute::HostStage, RouteFamily::Host},
    {"/__host/tags", Match::Prefix, UiRoute::HostTags, RouteFamily::Host},
    {"/__host/cover", Match::Prefix, UiRoute::HostCover, RouteFamily::Host},
    {"/__host", Match::ExactOrQuery, UiRoute::Host, RouteFamily::Host},
    {"/app.js", Match::Prefix, UiRoute::AppJs, RouteFamily::Bridge},
    {"/__jsok", Match::Prefix, UiRoute::JsOk, RouteFamily::Bridge},
    {"/__jserr", Match::Prefix, UiRoute::JsErr, RouteFamily::Bridge},
    {"/__err", Match::Prefix, UiRoute::Err, RouteFamily::Bridge},
    {"/note", Match::Prefix, UiRoute::Note, RouteFamily::Bridge},
    {"/select", Match::Prefix, UiRoute::Select, RouteFamily::Bridge},
    {"/uistate", Match::Prefix, UiRoute::UiState, RouteFamily::Bridge},
    {"/haptics", Match::Prefix, UiRoute::Haptics, RouteFamily::Bridge},
    {"/vibrate", Match::Prefix, UiRoute::Vibrate, RouteFamily::Bridge},
    {"/rumble", Match::Prefix, UiRoute::Rumble, RouteFamily::Bridge},
    {"/config/set", Match::Prefix, UiRoute::ConfigSet, RouteFamily::Settings},
    {"/config", Match::Prefix, UiRoute::Config, RouteFamily::Settings},
    {"/__pair", Match::Prefix, UiRoute::Pair, RouteFamily::Bridge},
    {"/__update", Match::Prefix, UiRoute::Update, RouteFamily::Bridge},
}};

// The target is compared whole, query included, and letter case counts.
bool matches(const RouteRow& row, std::string_view target) {
  switch (row.match) {
    // A query defeats this rule: "/__bg?x=1" is not "/__bg", matches no other row and ends as the
    // page.
    case Match::Exact: return target == row.path;
    case Match::ExactOrQuery:
      // The character after the path must be "?". For "/__peers" that is index 8, so
      // "/__peers?x=1" fits and "/__peersx" does not; the size test keeps the index inside the
      // target.
      return target == row.path ||
             (target.starts_with(row.path) && target.size() > row.path.size() && target[row.path.size()] == '?');
    // Whatever follows the path is accepted: "/config?x=1" and "/config/other" both run Config.
    case Match::Prefix: return target.starts_with(row.path);
  }
  return false;
}

}  // namespace

// Row order decides between overlapping prefixes. "/__host/apps/save" also starts with
// "/__host/apps", so with those two rows swapped a save would run HostApps.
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
    // A route added to the enum needs an Origin until it is listed above.
    default: return false;
  }
}

// The three routes here are also in answers_without_origin, so they answer with neither an Origin
// nor a token.
bool answers_without_token(UiRoute route) {
  switch (route) {
    case UiRoute::Page:
    case UiRoute::AppJs:
    case UiRoute::Background: return true;
    default: return false;
  }
}

RouteFamily route_family(UiRoute route) {
  for (const auto& row : rows)
    if (row.route == route) return row.family;
  // Reached for Page, the one route without a row.
  return RouteFamily::Bridge;
}

// Gives the table's path, not the request's, so no query is in it. The view points at a literal
// and stays valid for the whole run.
std::string_view route_path(UiRoute route) {
  for (const auto& row : rows)
    if (row.route == route) return row.path;
  return "";
}

}  // namespace larkspool::client_vh
