// What the XRandR backend reads of one X display's outputs and how it edits a layout of lit
// outputs: which output is the virtual display, which are the PC's displays and their names, the
// primary, the output free for the virtual display; an output resized with its neighbours, the
// virtual display placed beside the others, a primary kept when the one before goes dark.
#pragma once

#include <string>
#include <string_view>

#include "platform/display/detail/x_server.h"

namespace larkspool::platform::detail {

bool is_virtual(const XRecord& record, const XOutputEntry& output);
// The output kept for the virtual display is its own while switched on for a session, and while
// dark with no monitor: not connected, or connected only since this program lit it. Lit by someone
// else, or with a monitor plugged in since, it is the PC's again.
bool kept_for_virtual(const XRecord& record, const XOutputEntry& output);
// The outputs that are displays: the PC's (with a monitor, lit, or switched off by this program)
// and the virtual display while it is switched on.
bool is_display(const XRecord& record, const XOutputEntry& output);
std::string display_name(const XRecord& record, const XOutputEntry& output);
// The output the desktop treats as primary: the server's, else the first lit one of the PC's.
RROutput primary_of(XPass& pass);
DisplayMode shown_mode(const XOutputEntry& output);
// Free for the virtual display: without a monitor (or kept for it), dark, with a CRTC that shows
// nothing.
bool is_free(const XPass& pass, const XOutputEntry& output);
// The output the virtual display lights: the one kept from before while still free (or lit by it),
// else the first free one, kept from then on; empty when the server has none.
std::string virtual_output_of(XPass& pass);
// Whether the driver, asked now, says a monitor is on the output: a pass reads what it said last.
bool connected_when_asked(XPass& pass, const std::string& output);

XLit* lit_entry(XLayout& layout, std::string_view output);
void drop_lit(XLayout& layout, std::string_view output);
// The virtual display, when lit, sits to the right of the PC's lit outputs, at their top; alone,
// at the origin.
void place_virtual_beside(XLayout& layout, const XRecord& record);
// One output's lit entry at a new size: the outputs to its right move with its right edge, so
// neighbours stay side by side.
void resize_lit(XLayout& layout, XLit& changed, RRMode mode, std::uint32_t width, std::uint32_t height);
// When the primary goes dark, the first output still lit takes over, as a desktop does.
void keep_a_primary(const XPass& pass, XLayout& layout);

}  // namespace larkspool::platform::detail
