// Pieces of the host start that need no listener: machine facts and texts.
#include "stream-host/start/host_start.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "core/log/log.h"
#include "stream-host/start/encoder_probe.h"
#include "stream-host/start/host_parts.h"
#include "stream-host/start/public_ip.h"

namespace larkspool::stream_host {
namespace {

TEST(HostStart, MachineFactsFallBack) {
  EXPECT_EQ(hardware_address_of(asio::ip::make_address("127.0.0.1")), "00:00:00:00:00:00");
  EXPECT_EQ(hardware_address_of(asio::ip::make_address("203.0.113.77")), "00:00:00:00:00:00");
  auto local = probe_local_ip();
  EXPECT_FALSE(local.is_unspecified());
}

// The server information announces what the encoder really makes: H.264 and HEVC Main, and the
// 10-bit probe answers yes because x265's 10-bit library is there.
TEST(HostStart, TheEncoderDescriptionComesFromItsCapabilities) {
  EXPECT_EQ(encoder_codec_modes(), 0x101u);
  auto probe = probe_ten_bit_encoder();
  ASSERT_TRUE(probe.ten_bit);
  EXPECT_TRUE(*probe.ten_bit);
  MachineFacts facts;
  facts.codec_modes = 0x1;
  auto config = build_host_config(core::UserSettings{}, facts, "/tmp");
  EXPECT_EQ(config.codec_modes, 0x1u);
}

}  // namespace
}  // namespace larkspool::stream_host
