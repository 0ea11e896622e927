// The log's words for the host's page keys: every key the host and its session side report has its
// own, and none names a page key.
#include "stream-contract/key_words.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/audio/audio.h"
#include "stream-contract/host_event.h"
#include "stream-encode/encode_error.h"
#include "stream-host/session/app_launch.h"
#include "stream-host/state/identity.h"

namespace larkspool::stream_host {
namespace {

using stream_contract::key_words;

TEST(KeyWords, EveryReportedKeyHasWordsThatNameNoKey) {
  const std::regex page_key(R"((host|audio|capture|encode|identity)\.[a-zA-Z]+\.)");
  std::vector<std::string_view> keys = {"host.error.bind",
                                        "host.error.tls",
                                        "host.error.sharedStreamSocket",
                                        app_launch_error_key,
                                        "audio.error.unsupportedChannels",
                                        "capture.error.accessLost",
                                        "capture.error.system"};
  for (auto error :
       {IdentityError::Generate, IdentityError::Unreadable, IdentityError::Unwritable, IdentityError::BadCertificate})
    keys.push_back(identity_error_key(error));
  using Audio = platform::AudioError::Kind;
  for (auto kind : {Audio::Unavailable, Audio::DeviceLost, Audio::UnsupportedFormat, Audio::Encoder, Audio::System})
    keys.push_back(platform::AudioError{kind, 0}.key());
  using Encode = stream_encode::EncodeError::Kind;
  for (auto kind : {Encode::Unavailable, Encode::UnsupportedCodec, Encode::InvalidConfig, Encode::Busy, Encode::Backend,
                    Encode::System})
    keys.push_back(stream_encode::EncodeError::of(kind).key());
  for (auto key : keys) {
    SCOPED_TRACE(key);
    std::string words(key_words(key));
    EXPECT_NE(words, "fallo del host");
    EXPECT_FALSE(std::regex_search(words, page_key)) << words;
  }
  EXPECT_EQ(key_words("host.apps.error.spawn"), "no se pudo arrancar la aplicación");
  EXPECT_EQ(key_words("host.error.nothingKnown"), "fallo del host");
}

// A notice's detail is the log's: the key's words, then what the layer said; the page's reason
// travels beside it as a key.
TEST(KeyWords, ANoticeSaysItsKeyInWords) {
  auto notice = stream_contract::notice("host.error.sharedStreamSocket", "video and audio pinged from 10.0.0.5:4000");
  EXPECT_EQ(notice.key, "host.error.sharedStreamSocket");
  EXPECT_EQ(notice.detail, "el puerto de vídeo lo tiene otra sesión: video and audio pinged from 10.0.0.5:4000");
  EXPECT_EQ(notice.why, core::PageReason{});
  core::PageReason missing{"host.launch.why.missing", {{"title", "Roto"}}};
  EXPECT_EQ(stream_contract::notice("host.apps.error.launch", "launch 'Roto'", missing).why, missing);
}

}  // namespace
}  // namespace larkspool::stream_host
