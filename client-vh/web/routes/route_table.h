// Which route of the local interface a request target runs: exact paths, exact paths followed by
// a query, and prefixes, the longer path winning; a target that matches none gets the page.
#pragma once

#include <string_view>

namespace larkspool::client_vh {

enum class UiRoute {
  Page,
  AppJs,
  Background,
  Stream,
  Activate,
  Diag,
  JsOk,
  Err,
  JsErr,
  Note,
  Select,
  UiState,
  Haptics,
  Vibrate,
  Rumble,
  Config,
  ConfigSet,
  Pair,
  Peers,
  PeersForget,
  Update,
  Host,
  HostPin,
  HostPinRefuse,
  HostPinRefuseOthers,
  HostClients,
  HostForget,
  HostForgetKeep,
  HostKeepBoth,
  HostTrust,
  HostCancel,
  HostPending,
  HostDecide,
  HostApps,
  HostAppsSave,
  HostAppsRemove,
  HostDisplays,
  HostAudioDevices,
  HostSpeakers,
  HostTone,
  HostStage,
  HostTags,
  HostCover,
};

UiRoute match_route(std::string_view target);

// Which part of the interface answers a route: the bridge's (the page and what it sends about the
// phone and its devices), the settings', the streaming host's, or the live picture's stream.
enum class RouteFamily { Bridge, Settings, Host, Stream };
RouteFamily route_family(UiRoute route);

// Routes that answer a request carrying no Origin (image loads, beacons, the second instance).
bool answers_without_origin(UiRoute route);

// Routes that answer without the start's token: what a page needs before it holds one. A second
// start hands over with the token its account can read.
bool answers_without_token(UiRoute route);

// The route's path, for logs and tests ("" for the page).
std::string_view route_path(UiRoute route);

}  // namespace larkspool::client_vh
