// Streaming-host routes.
#include "client-vh/web/routes/host_routes.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "client-vh/web/routes/host_actions.h"
#include "client-vh/web/routes/query_readers.h"
#include "core/files/regular_file.h"
#include "core/log/log.h"
#include "core/settings/settings.h"
#include "core/text/decimal.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"
#include "stream-host/controls/host_controls.h"
#include "stream-host/controls/host_slot.h"
#include "stream-host/state/apps/app_program.h"

namespace larkspool::client_vh {

namespace sh = stream_host;

namespace {

// Answers the page's requests about the streaming host: run_host_route takes hold of the running
// host's controls, if one runs, and picks a helper by route that reads the query, acts, and
// returns JSON text for the reply. A cover that is found leaves as a picture reply instead.
// Reading song files and starting or stopping the sound stage go to the thread pool and are
// awaited; the rest runs on the calling thread. PIN submissions, client changes and application
// edits also notify the slot's restart signal. Display, audio and stage answers come from the
// services, so they need no running host.
constexpr std::string_view no_host_error = "{\"ok\":false,\"error\":\"host.error.bind\"}";

std::string flag(bool value) { return value ? "true" : "false"; }
std::string ok_flag(bool ok) { return "{\"ok\":" + flag(ok) + "}"; }
// The escaped value comes back with its quotes already around it, so the JSON built here adds none
// of its own.
std::string text(std::string_view value) { return core::json_escape_into(value); }

// Only notifies whoever waits on the slot; restart_requested stays as it was, unlike in
// host_setting_changed, so this by itself asks for no restart.
void wake_host(UiServices& s) { s.page.host_slot->restart.notify_one(); }

// A cover is a picture the page shows beside a song: a few MB at most.
constexpr std::size_t cover_limit = 8 * 1024 * 1024;

// What the page is told when a file it named was refused rather than missing.
std::string_view refusal_key(core::FileRefused refused) {
  // Unreadable leaves the switch and shares the last return, so a value outside the listed cases
  // still yields a key.
  switch (refused) {
    case core::FileRefused::NotRegular: return "host.file.error.notRegular";
    case core::FileRefused::TooLarge: return "host.file.error.tooLarge";
    case core::FileRefused::Unreadable: break;
  }
  return "host.file.error.unreadable";
}
constexpr std::string_view not_image_key = "host.file.error.notImage";

std::string refusal_reply(std::string_view key) { return "{\"ok\":false,\"error\":" + text(key) + "}"; }

// A refused edit of the application list: its key, and the path a program's fault names (a script's
// missing interpreter, the folder others may change) for the page to show.
std::string refused_edit(const sh::AppRefusal& refusal) {
  // The detail member appears only when the refusal carries one; the page must treat it as
  // optional.
  if (!refusal.detail) return refusal_reply(refusal.key);
  return "{\"ok\":false,\"error\":" + text(refusal.key) + ",\"detail\":" + text(*refusal.detail) + "}";
}

// The picture formats a web view shows, by their first bytes; none for anything else.
std::optional<std::string_view> image_kind(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container that WAV sound uses too, so the form name at bytes 8 to 11 must also say
  // WEBP.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // "BM" alone starts plenty of texts: the size of the header that follows must be a known one.
  if (starts("BM") && bytes.size() >= 18) {
    // The header size is a little-endian 32-bit number at bytes 14 to 17. A size of 40 is stored
    // as 40, 0, 0, 0, so the low byte is compared here and the other three must be zero.
    auto header = static_cast<std::uint8_t>(bytes[14]);
    bool known = header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124;
    // The length is given because a view made from the literal alone would end at its first zero
    // byte and be empty.
    if (known && bytes.substr(15, 3) == std::string_view("\0\0\0", 3)) return "image/bmp";
  }
  return std::nullopt;
}

// A tag's own MIME text goes into a reply head only when it is a plain image type.
bool plain_image_type(std::string_view mime) {
  // Parameters are not accepted: "image/png; q=1" fails on the semicolon and the space, and a line
  // break, which would end the header line, fails as well. cover_job then uses the type it found
  // from the bytes.
  if (!mime.starts_with("image/") || mime.size() > 64) return false;
  return std::all_of(mime.begin(), mime.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '+' || c == '-';
  });
}

// A path that exists and is no regular file is refused before any reader opens it.
std::optional<core::FileRefused> named_refusal(const std::string& path) {
  // An empty path counts as not refused, so callers go on and simply find nothing or ask their
  // reader.
  if (path.empty()) return std::nullopt;
  auto file = core::RegularFile::open(path);
  // Only NotRegular is reported. A missing or unreadable file gives none here, and the tag reader,
  // which gets the path and not this open file, decides what it finds.
  if (!file && file.error() == core::FileRefused::NotRegular) return file.error();
  return std::nullopt;
}

std::string clients(sh::HostControls* host) {
  std::string out;
  // No running host and a host without clients both give an empty array. value_or returns a vector
  // of its own, which the loop keeps alive until its end.
  for (const auto& row : host_clients_list(host).value_or(std::vector<ClientRow>{})) {
    if (!out.empty()) out.push_back(',');
    // The entry it says it is, named so the page can ask before that one goes.
    auto replaces = row.replaces_id.empty()
                        ? std::string("null")
                        : fmt::format("{{\"id\":{},\"name\":{}}}", text(row.replaces_id), text(row.replaces_name));
    // Doubled braces are fmt's way to print one brace. The paired and seen values go in unquoted
    // and unescaped, so they must stay numbers.
    out += fmt::format("{{\"id\":{},\"name\":{},\"trusted\":{},\"paired\":{},\"seen\":{},\"replaces\":{}}}",
                       text(row.id), text(row.name), flag(row.trusted), row.paired, row.seen, replaces);
  }
  return "{\"clients\":[" + out + "]}";
}

// The pairing attempt the page showed, by its number; 0 (none) when absent or not just digits.
std::uint64_t pin_attempt(std::string_view target) {
  // Reads the raw value rather than query_param, which drops punctuation: "attempt=1-2" gives 0
  // here, where stripping would have made it attempt 12.
  auto raw = query_raw(query_of(target), "attempt=");
  return raw ? core::parse_decimal_as<std::uint64_t>(*raw).value_or(0) : 0;
}

std::string pending(sh::HostControls* host) {
  auto waiting = host_pending_request(host);
  // The page gets the same empty form whether no host runs or nobody waits.
  return sh::pending_admission_json(waiting ? *waiting : std::vector<sh::PendingAdmissionView>{});
}

std::string apps_save(UiServices& s, sh::HostControls* host, std::string_view target) {
  sh::AppEntry entry;
  // A missing or unreadable id becomes 0 and is still handed to the host, which decides what to do
  // with it.
  entry.id = parse_u32_decimal(query_text(target, "id")).value_or(0);
  entry.title = query_text(target, "title");
  // hdr here and session_follows_app below are fixed: the query has no say in them, so every save
  // through this route writes these values.
  entry.hdr = false;
  entry.target = query_text(target, "target");
  entry.args = query_text(target, "args");
  entry.working_dir = query_text(target, "dir");
  entry.session_follows_app = true;
  auto close = query_text(target, "close");
  // Exactly these three spellings turn it on. Anything else, "True" and a missing parameter
  // included, turns it off.
  entry.close_with_session = close == "1" || close == "true" || close == "on";
  entry.image = query_text(target, "image");
  auto saved = host_apps_save(host, std::move(entry));
  // Runs before the result is looked at, so the host is also notified after a refused edit.
  wake_host(s);
  // The result has two layers: the outer one is empty when no host runs, the inner one holds
  // either the saved id or the refusal. The outer must be tested first, as the next line reads
  // through it.
  if (!saved) return std::string(no_host_error);
  if (!*saved) return refused_edit(saved->error());
  return fmt::format("{{\"ok\":true,\"id\":{}}}", **saved);
}

std::string apps_remove(UiServices& s, sh::HostControls* host, std::string_view target) {
  // Unlike in apps_save, punctuation is stripped before parsing. What still is not a number
  // becomes 0.
  auto id = parse_u32_decimal(query_param(target, "id")).value_or(0);
  auto removed = host_apps_remove(host, id);
  wake_host(s);
  if (!removed) return std::string(no_host_error);
  if (!*removed) return refused_edit(removed->error());
  return "{\"ok\":true}";
}

std::string displays(UiServices& s) {
  std::string on, off;
  // The neighbour calls are optional; one that is not set counts as an empty list or default
  // limits, so the reply keeps its shape.
  auto list = s.options->neighbours.displays ? s.options->neighbours.displays() : std::vector<DisplayRow>{};
  for (const auto& d : list) {
    if (d.active) {
      if (!on.empty()) on.push_back(',');
      on += fmt::format(
          "{{\"device\":{},\"name\":{},\"primary\":{},\"width\":{},\"height\":{},\"refresh\":{},\"x\":{},\"y\":{}}}",
          text(d.device), text(d.name), flag(d.primary), d.width, d.height, d.refresh, d.x, d.y);
    } else if (d.virtual_name) {
      // Rows that are off are listed only when virtual_name is set. Any other inactive display is
      // left out of both arrays.
      if (!off.empty()) off.push_back(',');
      off += fmt::format("{{\"device\":{},\"name\":{}}}", text(d.device), text(d.name));
    }
  }
  auto limits = s.options->neighbours.switch_limits ? s.options->neighbours.switch_limits() : SwitchLimits{};
  // The format string ends with four closing braces after its last placeholder, which print as
  // two: one closes limits, the other the whole object.
  return "{\"displays\":[" + on + "],\"off\":[" + off +
         fmt::format(
             "],\"limits\":{{\"noVirtualOutput\":{},\"noHdr\":{},\"remoteNeverResolves\":{},"
             "\"padUnwritable\":{}}}}}",
             flag(limits.no_virtual_output), flag(limits.no_hdr), text(limits.remote_never_resolves),
             text(limits.pad_unwritable));
}

std::string audio_devices(UiServices& s) {
  std::string out;
  auto list = s.options->neighbours.audio_endpoints ? s.options->neighbours.audio_endpoints()
                                                    : std::vector<AudioEndpointRow>{};
  for (const auto& e : list) {
    if (!out.empty()) out.push_back(',');
    out += fmt::format("{{\"id\":{},\"name\":{},\"default\":{},\"channels\":{}}}", text(e.id), text(e.name),
                       flag(e.is_default), e.channels);
  }
  return "{\"devices\":[" + out + "]}";
}

std::string speakers(UiServices& s) {
  // Settings are loaded on each request, so a newly saved audio device is the one asked about. The
  // answer is 0 channels when no lookup is set.
  auto device = s.page.settings->load().host_audio_device;
  std::uint32_t channels = s.options->neighbours.endpoint_channels ? s.options->neighbours.endpoint_channels(device)
                                                                   : 0;
  return fmt::format("{{\"channels\":{}}}", channels);
}

std::string tone(UiServices& s, sh::HostControls* host, std::string_view query) {
  auto channel = query_param_u32(query, "ch=").value_or(0);
  // Without parameters the tone is 900 ms on channel 0.
  auto ms = query_param_u32(query, "ms=").value_or(900);
  // The stream is tried first. Both NoHost and Refused fall back to playing on the local device,
  // and "wire" tells the page which way was taken; "ok" is true in either case.
  bool wire = host_speaker_tone(host, channel, ms, s.page.log) == ToneOutcome::Queued;
  if (!wire) {
    // The local test is the thread's concern; without a thread there is none.
    (void)s.speaker_tests->play(s.page.settings->load().host_audio_device, channel, ms);
  }
  return "{\"ok\":true,\"wire\":" + flag(wire) + "}";
}

// The query is a view into the request target and is still read after the coroutine starts, so the
// target must live until this has been awaited to its end.
asio::awaitable<std::string> stage(UiServices& s, std::string_view query) {
  auto op = query_param_text(query, "op=").value_or("");
  auto& scene = *s.stage;
  // Starting and stopping are the only operations sent to the pool, and without a pool they fail.
  // The ones further down call the scene directly on this thread.
  if (op == "start" || op == "stop") {
    if (s.options->pool == nullptr) co_return "{\"ok\":false}";
    std::exception_ptr failure;
    std::string reply;
    try {
      if (op == "stop") {
        auto stop_job = core::spawn_blocking(*s.options->pool, [stage = s.stage] { return stage->stop_job(); });
        reply = co_await std::move(stop_job);
      } else {
        auto src = query_param_text(query, "src=");
        // A missing or unknown src keeps the kind a StageSource starts with; only "sub" and "file"
        // change it, and "file" without a path goes on with an empty one.
        StageSource source;
        if (src == "sub") source.kind = StageSourceKind::Sub;
        if (src == "file") source = {StageSourceKind::File, query_param_text(query, "path=").value_or("")};
        auto gain = query_param_f32(query, "gain=").value_or(0.6f);
        // A missing point compares unequal to the text and so means not fixed.
        bool fixed = query_param_text(query, "point=") == "fixed";
        // The job holds copies of all it uses instead of a reference to s. The settings are loaded
        // inside it, so that work happens on the pool thread as well.
        auto start_job = core::spawn_blocking(
            *s.options->pool, [stage = s.stage, settings = s.page.settings, source, gain, fixed] {
              return stage->start_job(source, gain, fixed, settings->load().host_audio_device);
            });
        reply = co_await std::move(start_job);
      }
    } catch (...) {
      // Whatever was thrown ends in the same {"ok":false}; the cause is not passed on to the page.
      failure = std::current_exception();
    }
    if (failure) co_return "{\"ok\":false}";
    co_return reply;
  }
  if (op == "pause") {
    // A missing or unreadable v reaches the scene as none and the scene decides, whereas move and
    // gain refuse such a query themselves.
    auto paused = scene.pause(query_param_f32(query, "v="));
    if (!paused) co_return "{\"ok\":false}";
    co_return "{\"ok\":true,\"paused\":" + flag(*paused) + "}";
  }
  if (op == "rewind") co_return scene.rewind() ? "{\"ok\":true,\"paused\":false}" : "{\"ok\":false}";
  if (op == "move") {
    auto x = query_param_f32(query, "x=");
    auto y = query_param_f32(query, "y=");
    if (!x || !y) co_return "{\"ok\":false}";
    co_return ok_flag(scene.move(*x, *y));
  }
  if (op == "gain") {
    auto v = query_param_f32(query, "v=");
    if (!v) co_return "{\"ok\":false}";
    co_return ok_flag(scene.set_gain(*v));
  }
  if (op == "point") co_return ok_flag(scene.point(query_param_text(query, "v=") == "fixed"));
  if (op == "state") {
    // A scene that reports no state is answered as neither playing nor paused, still with "ok"
    // true.
    auto seen = scene.state().value_or(std::pair{false, false});
    co_return "{\"ok\":true,\"playing\":" + flag(seen.first) + ",\"paused\":" + flag(seen.second) + "}";
  }
  co_return "{\"ok\":false}";
}

// Blocking work (the file system) on the pool: a slow disk never holds the thread the interface
// shares with the streaming host.
std::string tags_job(std::function<std::optional<AudioTags>(const std::string&)> read_tags, std::string path) {
  // The check comes before read_tags, so the reader is never called for a path found to be
  // something other than a regular file.
  if (auto refused = named_refusal(path)) return refusal_reply(refusal_key(*refused));
  auto found = read_tags ? read_tags(path) : std::nullopt;
  if (!found) return "{\"ok\":false}";
  return "{\"ok\":true,\"title\":" + text(found->title) + ",\"artist\":" + text(found->artist) +
         ",\"cover\":" + flag(found->cover.has_value()) + "}";
}

// A picture file opened to be sent as the reply goes (never read whole here); else why it was
// refused, none when it is simply not there. Its first bytes must be a picture's, and it may not
// be larger than a cover.
std::variant<FileBody, std::optional<std::string_view>> open_picture(const std::string& path) {
  auto opened = core::RegularFile::open(path);
  if (!opened) {
    // Unreadable also covers a file that is not there, so it gives no reason and cover_job can go
    // on to the song without an error to show.
    if (opened.error() == core::FileRefused::Unreadable) return std::nullopt;
    return refusal_key(opened.error());
  }
  // Shared ownership lets the reply's body keep the file open after this function has returned.
  auto file = std::make_shared<core::RegularFile>(std::move(*opened));
  // Exactly 8 MiB, 8388608 bytes, still passes; one byte more is refused.
  if (file->size() > cover_limit) return refusal_key(core::FileRefused::TooLarge);
  // 32 bytes are enough for image_kind, whose longest look, at a BMP header, needs 18.
  char first[32];
  auto got = file->read_some(first, sizeof first);
  if (!got) return std::nullopt;
  // An empty or very short file matches no format and ends here, as does one that yields more
  // bytes than its size says.
  if (*got > file->size() || !image_kind(std::string_view(first, *got))) return not_image_key;
  // Taken before the move: braces evaluate from left to right, so file would already be null when
  // its size was asked for.
  auto size = file->size();
  return FileBody{std::move(file), size};
}

// The picture file named by img when it is one; else the cover inside the song at path; else
// {"ok":false}, with the reason when a file was refused rather than missing.
std::variant<UiReply, std::string> cover_job(std::function<std::optional<AudioTags>(const std::string&)> read_tags,
                                             std::string img, std::string path) {
  std::optional<std::string_view> refused;
  if (!img.empty()) {
    auto picture = open_picture(img);
    if (auto* file = std::get_if<FileBody>(&picture)) return picture_file_reply(picture_type(img), std::move(*file));
    // May be none, when the picture is missing or unreadable. The song is tried in either case, so
    // a refusal is only reported if that gives no cover.
    refused = std::get<std::optional<std::string_view>>(picture);
  }
  std::optional<AudioTags> found;
  if (auto path_refused = named_refusal(path)) {
    // The first reason is kept here and below: if img was too large and the song's cover is no
    // picture, the page hears about img.
    if (!refused) refused = refusal_key(*path_refused);
  } else if (read_tags) {
    found = read_tags(path);
  }
  if (found && found->cover) {
    auto& picture = *found->cover;
    auto kind = image_kind(picture.bytes);
    if (picture.bytes.size() > cover_limit) {
      if (!refused) refused = refusal_key(core::FileRefused::TooLarge);
    } else if (!kind) {
      if (!refused) refused = not_image_key;
    } else {
      // The tag's own type wins when it is plain; otherwise the type read from the bytes is used.
      // Bytes of no known format never get this far, whatever the tag claims.
      std::string type = plain_image_type(picture.mime) ? picture.mime : std::string(*kind);
      return picture_file_reply(type, std::move(picture.bytes));
    }
  }
  if (refused) return refusal_reply(*refused);
  return std::string("{\"ok\":false}");
}

asio::awaitable<std::string> tags(UiServices& s, std::string_view query) {
  // Taken with query_raw and decoded here rather than by query_text, which would drop control
  // characters and so could name another file.
  auto path = url_decode(query_raw(query, "path=").value_or(""));
  if (s.options->pool == nullptr) co_return "{\"ok\":false}";
  // The reader and path are copied into the job, so it does not depend on this coroutine's frame.
  auto job = [read_tags = s.options->neighbours.read_tags, path] { return tags_job(read_tags, path); };
  // Set to the failure answer first, so the catch below has nothing to do.
  std::string reply = "{\"ok\":false}";
  try {
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto reading = core::spawn_blocking(*s.options->pool, std::move(job));
    reply = co_await std::move(reading);
  } catch (const std::exception&) {
    // A reader that failed (out of memory, say) found nothing.
  }
  co_return reply;
}

asio::awaitable<std::variant<UiReply, std::string>> cover(UiServices& s, std::string_view query) {
  auto path = url_decode(query_raw(query, "path=").value_or(""));
  auto img = url_decode(query_raw(query, "img=").value_or(""));
  if (s.options->pool == nullptr) co_return std::string("{\"ok\":false}");
  auto job = [read_tags = s.options->neighbours.read_tags, img, path] { return cover_job(read_tags, img, path); };
  // Holds the failure answer until the job delivers, as in tags. The text form is wrapped as JSON
  // by run_host_route, while a UiReply is sent as it is.
  std::variant<UiReply, std::string> reply = std::string("{\"ok\":false}");
  try {
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto reading = core::spawn_blocking(*s.options->pool, std::move(job));
    reply = co_await std::move(reading);
  } catch (const std::exception&) {
    // A reader that failed (out of memory, say) found nothing.
  }
  co_return reply;
}

}  // namespace

std::string_view picture_type(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".png") ? "image/png" : "image/jpeg";
}

// Both arguments are references used across awaits, and target and query look into call, so the
// caller must keep services and call alive until the awaitable has finished.
asio::awaitable<UiReply> run_host_route(UiServices& s, const RouteCall& call) {
  const auto& target = call.target;
  auto query = query_of(target);
  auto json = [&](std::string body) { return json_reply(body, call.origin); };
  // Kept in this frame for the whole route, because the helpers get only the bare pointer. It is
  // null when no host runs, and each use has to allow for that.
  auto host = running_host_controls(*s.page.host_slot);
  switch (call.route) {
    case UiRoute::Host: co_return json(cached_host_json(*s.page.host_slot).value_or("{\"on\":false}"));
    case UiRoute::HostPin: {
      // query_param drops all but letters and digits before the length is checked, so "12-34"
      // counts as 1234. A code that fails the check is never submitted.
      auto code = query_param(target, "code");
      bool four_digits = code.size() == 4 &&
                         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
      bool delivered = four_digits && sh::host_pin_submit(*s.page.host_slot, pin_attempt(target), code);
      wake_host(s);
      co_return json(ok_flag(delivered));
    }
    case UiRoute::HostPinRefuse: {
      co_return json(ok_flag(sh::host_pin_refuse(*s.page.host_slot, pin_attempt(target), s.page.log)));
    }
    case UiRoute::HostPinRefuseOthers: {
      auto refused = sh::host_pin_refuse_others(*s.page.host_slot, pin_attempt(target), s.page.log);
      co_return json(fmt::format("{{\"ok\":true,\"refused\":{}}}", refused));
    }
    case UiRoute::HostClients: co_return json(clients(host.get()));
    case UiRoute::HostForget:
    case UiRoute::HostForgetKeep:
    case UiRoute::HostKeepBoth: {
      // The order matters: escapes are decoded first, so that an escaped control character is
      // dropped too, and the cut to 128 applies to the cleaned text.
      auto id = std::string(
          core::utf8_prefix(drop_control_chars(url_decode(query_raw(query, "id=").value_or(""))), 128));
      // host_forget_client accepts a null host, but the other two are called on the controls
      // directly and need their own null test.
      bool done = call.route == UiRoute::HostForget       ? host_forget_client(host.get(), id)
                  : call.route == UiRoute::HostForgetKeep ? host != nullptr && host->keep_client(id)
                                                          : host != nullptr && host->keep_both(id);
      wake_host(s);
      co_return json(ok_flag(done));
    }
    case UiRoute::HostTrust: {
      auto trust_id = url_decode(query_raw(query, "id=").value_or(""));
      // Only the exact piece "on=1" means trusted; "on=true" or a missing piece withdraws the
      // trust.
      bool found = host_trust_client(host.get(), trust_id, query_flag(query, "on=1"));
      wake_host(s);
      co_return json(ok_flag(found));
    }
    case UiRoute::HostCancel: co_return json(ok_flag(host_end_session(host.get())));
    case UiRoute::HostPending: co_return json(pending(host.get()));
    case UiRoute::HostDecide: {
      co_return json(ok_flag(host_decide_request(host.get(), pin_attempt(target), query_flag(query, "accept=1"))));
    }
    case UiRoute::HostApps: co_return json(host_apps_json(host.get()).value_or("{\"apps\":[]}"));
    case UiRoute::HostAppsSave: co_return json(apps_save(s, host.get(), target));
    case UiRoute::HostAppsRemove: co_return json(apps_remove(s, host.get(), target));
    case UiRoute::HostDisplays: co_return json(displays(s));
    case UiRoute::HostAudioDevices: co_return json(audio_devices(s));
    case UiRoute::HostSpeakers: co_return json(speakers(s));
    case UiRoute::HostTone: co_return json(tone(s, host.get(), query));
    case UiRoute::HostStage: {
      auto stage_answer = stage(s, query);
      co_return json(co_await std::move(stage_answer));
    }
    case UiRoute::HostTags: {
      auto tags_answer = tags(s, query);
      co_return json(co_await std::move(tags_answer));
    }
    case UiRoute::HostCover: {
      auto cover_answer = cover(s, query);
      auto picture = co_await std::move(cover_answer);
      // A picture already is a full reply and bypasses the json helper; only the text answer gets
      // wrapped with the origin.
      if (auto* reply = std::get_if<UiReply>(&picture)) co_return std::move(*reply);
      co_return json(std::get<std::string>(std::move(picture)));
    }
    default: co_return json("{\"ok\":false}");
  }
}

}  // namespace larkspool::client_vh
