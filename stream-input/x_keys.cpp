// The client's key codes against X's key names and keysyms.
#include "stream-input/x_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace larkspool::stream_input {

namespace {

// Turns a virtual-key code into an XKey through a 256-entry table built at compile time, so a
// lookup is one bounds check and one array read. key_table fills it from two lists, named_keys for
// XKB names and symbol_keys for keysyms, and a loop adds F13 to F24. The lists and the loop share
// no code, so an entry has names or a keysym, not both, and a code found in none of them keeps the
// empty default.
struct NamedKey {
  std::uint16_t virtual_key;
  // A string literal, so the string_view that key_table makes of it stays valid for the whole
  // program.
  const char* names;
};

// A key with a twin elsewhere (the arrows and the keypad's, right control and left) falls back to
// the twin on a server that lacks it.
constexpr NamedKey named_keys[] = {
    {0x08, "BKSP"},      {0x09, "TAB"},       {0x0C, "KP5"},      {0x0D, "RTRN"},      {0x10, "LFSH"},
    {0x11, "LCTL"},      {0x12, "LALT"},      {0x13, "PAUS"},     {0x14, "CAPS"},      {0x1B, "ESC"},
    {0x20, "SPCE"},      {0x21, "PGUP KP9"},  {0x22, "PGDN KP3"}, {0x23, "END KP1"},   {0x24, "HOME KP7"},
    {0x25, "LEFT KP4"},  {0x26, "UP KP8"},    {0x27, "RGHT KP6"}, {0x28, "DOWN KP2"},  {0x2C, "PRSC SYRQ"},
    {0x2D, "INS KP0"},   {0x2E, "DELE KPDL"}, {0x30, "AE10"},     {0x31, "AE01"},      {0x32, "AE02"},
    {0x33, "AE03"},      {0x34, "AE04"},      {0x35, "AE05"},     {0x36, "AE06"},      {0x37, "AE07"},
    {0x38, "AE08"},      {0x39, "AE09"},      {0x41, "AC01"},     {0x42, "AB05"},      {0x43, "AB03"},
    {0x44, "AC03"},      {0x45, "AD03"},      {0x46, "AC04"},     {0x47, "AC05"},      {0x48, "AC06"},
    {0x49, "AD08"},      {0x4A, "AC07"},      {0x4B, "AC08"},     {0x4C, "AC09"},      {0x4D, "AB07"},
    {0x4E, "AB06"},      {0x4F, "AD09"},      {0x50, "AD10"},     {0x51, "AD01"},      {0x52, "AD04"},
    {0x53, "AC02"},      {0x54, "AD05"},      {0x55, "AD07"},     {0x56, "AB04"},      {0x57, "AD02"},
    {0x58, "AB02"},      {0x59, "AD06"},      {0x5A, "AB01"},     {0x5B, "LWIN"},      {0x5C, "RWIN"},
    {0x5D, "COMP MENU"}, {0x60, "KP0"},       {0x61, "KP1"},      {0x62, "KP2"},       {0x63, "KP3"},
    {0x64, "KP4"},       {0x65, "KP5"},       {0x66, "KP6"},      {0x67, "KP7"},       {0x68, "KP8"},
    {0x69, "KP9"},       {0x6A, "KPMU"},      {0x6B, "KPAD"},     {0x6D, "KPSU"},      {0x6E, "KPDL"},
    {0x6F, "KPDV AB10"}, {0x70, "FK01"},      {0x71, "FK02"},     {0x72, "FK03"},      {0x73, "FK04"},
    {0x74, "FK05"},      {0x75, "FK06"},      {0x76, "FK07"},     {0x77, "FK08"},      {0x78, "FK09"},
    {0x79, "FK10"},      {0x7A, "FK11"},      {0x7B, "FK12"},     {0x90, "NMLK"},      {0x91, "SCLK"},
    {0xA0, "LFSH"},      {0xA1, "RTSH"},      {0xA2, "LCTL"},     {0xA3, "RCTL LCTL"}, {0xA4, "LALT"},
    {0xA5, "RALT LALT"}, {0xBA, "AC10"},      {0xBB, "AE12"},     {0xBC, "AB08"},      {0xBD, "AE11"},
    {0xBE, "AB09"},      {0xBF, "AB10"},      {0xC0, "TLDE"},     {0xDB, "AD11"},      {0xDC, "BKSL AC12"},
    {0xDD, "AD12"},      {0xDE, "AC11"},      {0xE2, "LSGT"},
};

struct SymbolKey {
  std::uint16_t virtual_key;
  std::uint32_t keysym;
};

// Keys a US keyboard has no place for: the server types them wherever it has their keysym.
constexpr SymbolKey symbol_keys[] = {
    {0x03, XK_Cancel},
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2F, XK_Help},
    {0x5F, XF86XK_Sleep},
    {0x6C, XK_KP_Separator},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_Launch0},
    {0xB7, XF86XK_Launch1},
};

// Codes index the table directly, so a listed code must stay below 256; a larger one is no
// constant expression and stops the build. A code listed twice in one list would keep its last
// row.
constexpr std::array<XKey, 256> key_table() {
  std::array<XKey, 256> table{};
  for (const auto& key : named_keys) table[key.virtual_key].names = key.names;
  for (const auto& key : symbol_keys) table[key.virtual_key].keysym = key.keysym;
  // Codes and keysyms both run without gaps: f = 0 sets 0x7C to XK_F13, f = 11 sets 0x87 to
  // XK_F24.
  for (std::uint16_t f = 0; f < 12; ++f) table[0x7C + f].keysym = XK_F13 + f;  // F13 to F24
  return table;
}

constexpr auto table = key_table();

}  // namespace

// The code has 16 bits and the table 256 entries, so 0x100 and above must be caught here; they get
// the same empty XKey as an unlisted code such as 0x07.
XKey x_key(std::uint16_t virtual_key) { return virtual_key < table.size() ? table[virtual_key] : XKey{}; }

}  // namespace larkspool::stream_input
