// The page's constant texts and its background picture, compiled into the program as the build
// checked and packed them (UTF-8 texts; the picture is a baseline JPEG).
#pragma once

#include <string_view>

namespace larkspool::client_vh {

struct UiTexts {
  std::string_view markup;       // the document with its style sheet and markers
  std::string_view translation;  // defines window.__I18N_MESSAGES
  std::string_view translator;   // defines window.I18N and window.t
  std::string_view transport;    // publishes document.qvTransport; holds __UIPORT__ once
  std::string_view application;  // every screen, one function
  std::string_view fonts;        // @font-face rules with the fonts inlined
  std::string_view drawing;      // the controller's SVG
  std::string_view picture;      // the background JPEG, 2790 × 1504
  std::string_view digest;       // of all of the above, hex
};

const UiTexts& ui_texts();

}  // namespace larkspool::client_vh
