// The packed page texts and picture, embedded byte for byte by the assembler. The digest string
// makes the compiler cache see a changed text even though the bytes come from outside the source.
#include "client-vh/ui/ui_texts.h"

#include "ui_digest.h"

// `.incbin` copies the file in at assembly time between two global labels. The zero byte comes
// after the `_end` label, so it follows the data without counting towards its length. `.previous`
// returns to the section the compiler was writing to; without it, whatever is emitted next would
// land in `.rodata`.
#define LARKSPOOL_EMBED(sym, file)                                  \
  asm(".section .rodata\n.balign 16\n.global " #sym "_begin\n" #sym \
      "_begin:\n"                                                   \
      ".incbin \"" file "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n")

// The path is built by joining adjacent literals, so LARKSPOOL_UI_DIR must itself expand to a
// string literal.
LARKSPOOL_EMBED(larkspool_ui_markup, LARKSPOOL_UI_DIR "/markup.html");
LARKSPOOL_EMBED(larkspool_ui_translation, LARKSPOOL_UI_DIR "/i18n.js");
LARKSPOOL_EMBED(larkspool_ui_translator, LARKSPOOL_UI_DIR "/translator.js");
LARKSPOOL_EMBED(larkspool_ui_transport, LARKSPOOL_UI_DIR "/transport.js");
LARKSPOOL_EMBED(larkspool_ui_application, LARKSPOOL_UI_DIR "/app.js");
LARKSPOOL_EMBED(larkspool_ui_fonts, LARKSPOOL_UI_DIR "/fonts.css");
LARKSPOOL_EMBED(larkspool_ui_drawing, LARKSPOOL_UI_DIR "/gamepad.svg");
LARKSPOOL_EMBED(larkspool_ui_picture, LARKSPOOL_UI_PICTURE);

extern "C" {
// Declared as arrays, so each name is the label's address; a pointer declaration would instead
// load the file's first bytes as an address.
#define LARKSPOOL_EMBEDDED(sym)    \
  extern const char sym##_begin[]; \
  extern const char sym##_end[];
LARKSPOOL_EMBEDDED(larkspool_ui_markup)
LARKSPOOL_EMBEDDED(larkspool_ui_translation)
LARKSPOOL_EMBEDDED(larkspool_ui_translator)
LARKSPOOL_EMBEDDED(larkspool_ui_transport)
LARKSPOOL_EMBEDDED(larkspool_ui_application)
LARKSPOOL_EMBEDDED(larkspool_ui_fonts)
LARKSPOOL_EMBEDDED(larkspool_ui_drawing)
LARKSPOOL_EMBEDDED(larkspool_ui_picture)
}

namespace larkspool::client_vh {

namespace {

// Both labels must belong to the same file: a 5-byte file puts `end` at `begin + 5`, giving size
// 5, and an empty one gives 0.
std::string_view span(const char* begin, const char* end) { return {begin, static_cast<std::size_t>(end - begin)}; }

}  // namespace

const UiTexts& ui_texts() {
  // Filled by position on the first call. The eight spans share one type, so a swapped pair would
  // still compile.
  static const UiTexts texts{
      span(larkspool_ui_markup_begin, larkspool_ui_markup_end),
      span(larkspool_ui_translation_begin, larkspool_ui_translation_end),
      span(larkspool_ui_translator_begin, larkspool_ui_translator_end),
      span(larkspool_ui_transport_begin, larkspool_ui_transport_end),
      span(larkspool_ui_application_begin, larkspool_ui_application_end),
      span(larkspool_ui_fonts_begin, larkspool_ui_fonts_end),
      span(larkspool_ui_drawing_begin, larkspool_ui_drawing_end),
      span(larkspool_ui_picture_begin, larkspool_ui_picture_end),
      LARKSPOOL_UI_DIGEST,
  };
  return texts;
}

}  // namespace larkspool::client_vh
