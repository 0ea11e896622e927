// Events of the pairing service to the streaming host task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/async/channel.h"
#include "core/text/page_reason.h"

namespace larkspool::stream_host {

struct ServerEvent {
  // After each reply of an HTTP or HTTPS connection.
  struct RequestServed {
    std::string path;
    std::optional<std::string> uniqueid;
    std::optional<asio::ip::tcp::endpoint> peer;  // the real peer, relays resolved
    std::uint64_t body_len = 0;
    std::uint16_t status = 0;
    bool https = false;
    bool has_cert = false;
    bool cert_paired = false;
    bool relayed = false;  // the peer came through a relay channel
  };
  struct TlsHandshakeFailed {
    std::optional<asio::ip::tcp::endpoint> peer;
    std::string error;
  };
  // A client that sent a paired device's key completed pairing after a person let it in: it starts
  // untrusted, and that device stays paired until the person says on the page which goes.
  struct DeviceRepaired {
    std::string device_name;
    std::string peer_ip;
    std::string replaced;  // key of the earlier pairing, the one it says it is
    std::string claimed;   // the earlier pairing's device name
  };
  // A client without its certificate asked to be forgotten (a plain /unpair naming a paired
  // uniqueid): the page asks the person; nothing is removed meanwhile.
  struct ForgetAsked {
    std::string device_name;
    std::string from;  // peer IP, empty when none
  };
  struct CertificateRejected {
    std::string fingerprint;
    std::vector<std::string> paired_fingerprints;
  };
  // One line for the host log.
  struct Note {
    std::string text;
  };
  // The public address slot holds another text now (logged where it was learnt; the page shows it).
  struct PublicAddressChanged {
    std::string address;
  };
  // The addresses this PC has on the home network changed (the network watch saw it); the page
  // shows the new ones and the log says them.
  struct AddressesChanged {
    std::vector<std::string> client_addresses;
  };
  // A device began waiting to be let in, or its wait ended (answered or cancelled); the page reads
  // the waiting one again, and nothing is logged.
  struct AdmissionChanged {};
  // A client's launch was answered with a failure: the application's program cannot start.
  struct LaunchRefused {
    std::string title;
    std::string detail;    // the log's words for why
    core::PageReason why;  // the page's
  };

  // A pairing attempt ended: its client paired, or the PIN typed for it did not match the client's
  // (the last step said so, or the client gave up after the steps that show it).
  struct PairingEnded {
    std::uint64_t attempt = 0;
    std::string device_name;
    std::string from;  // peer IP, empty when none
    bool paired = false;
    bool typed_pin = false;
  };

  std::variant<RequestServed, TlsHandshakeFailed, DeviceRepaired, CertificateRejected, Note, PublicAddressChanged,
               AdmissionChanged, LaunchRefused, PairingEnded, ForgetAsked, AddressesChanged>
      value;
};

using ServerEventSender = core::MpscSender<ServerEvent>;
using ServerEventReceiver = core::MpscReceiver<ServerEvent>;

}  // namespace larkspool::stream_host
