// The host's log lines of the pairing service's events, and which of them fold.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stream-host/life/host_lines.h"

namespace larkspool::stream_host::testing {
namespace {

// Builds events by hand and compares the whole Spanish line, so a change of wording, quotes or
// punctuation in the log shows here. The second half asks the same events for their fold kind,
// where nullopt means the line is written each time and a string names the group it is folded
// into.
TEST(ServerEventLogText, EveryVariant) {
  auto peer = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 51234);
  // The last three flags are HTTPS, a second one the fold test below sets equal to it, and whether
  // the certificate is paired. With HTTPS true and paired false, the 401 line gains its note on
  // the unpaired certificate.
  ServerEvent served{ServerEvent::RequestServed{"/applist", std::nullopt, peer, 10, 401, true, true, false}};
  EXPECT_EQ(server_event_log_text(served),
            "host de streaming: HTTPS /applist → 401 (certificado no emparejado) [10.0.0.5:51234 · casa]");
  // The trailing flags are left to their defaults here. Without a peer the line still prints, with
  // [?] where address and port would stand.
  ServerEvent plain{ServerEvent::RequestServed{"/serverinfo", std::nullopt, std::nullopt, 10, 200, false}};
  EXPECT_EQ(server_event_log_text(plain), "host de streaming: HTTP /serverinfo → 200 [?]");
  ServerEvent tls{ServerEvent::TlsHandshakeFailed{peer, "no cert"}};
  EXPECT_EQ(server_event_log_text(tls), "host de streaming: saludo TLS fallido con [10.0.0.5:51234 · casa]: no cert");
  ServerEvent repaired{ServerEvent::DeviceRepaired{"Pixel", "192.168.1.9", "OLD", "Phone"}};
  EXPECT_EQ(
      server_event_log_text(repaired),
      "host de streaming: «Pixel» (192.168.1.9) dijo ser «Phone» de vuelta tras reinstalar la app; una persona lo "
      "dejó entrar, empieza sin confianza y «Phone» (OLD) sigue emparejado hasta que se decida en la ventana");
  ServerEvent forget{ServerEvent::ForgetAsked{"Salón", "192.168.1.9"}};
  EXPECT_EQ(server_event_log_text(forget),
            "host de streaming: «Salón» (192.168.1.9) pidió que se le olvide sin mostrar su certificado; no se quita "
            "nada: la ventana pregunta si olvidarlo o mantenerlo");
  // The first of the two flags decides the outcome: false gives the PIN mismatch line, true below
  // gives the paired one. The 7 appears in neither text.
  ServerEvent wrong{ServerEvent::PairingEnded{7, "Tele", "192.168.1.9", false, true}};
  EXPECT_EQ(server_event_log_text(wrong),
            "host de streaming: el PIN escrito para «Tele» (192.168.1.9) no coincide con el del cliente; el intento "
            "termina y el cliente tiene que volver a intentarlo");
  ServerEvent paired{ServerEvent::PairingEnded{7, "Tele", "192.168.1.9", true, true}};
  EXPECT_EQ(server_event_log_text(paired), "host de streaming: «Tele» (192.168.1.9) queda emparejado");
  // Only the first string reaches the line; the list after it leaves no trace in the text.
  ServerEvent rejected{ServerEvent::CertificateRejected{"0011223344556677", {"A"}}};
  EXPECT_EQ(server_event_log_text(rejected), "host de streaming: certificado de cliente rechazado (0011223344556677)");
  ServerEvent admission{ServerEvent::AdmissionChanged{}};
  EXPECT_EQ(server_event_log_text(admission), "host de streaming: cambia el aparato que espera entrar");
  ServerEvent refused{ServerEvent::LaunchRefused{"Juego", "«/x» no existe"}};
  EXPECT_EQ(server_event_log_text(refused), "host de streaming: no se lanza «Juego»: «/x» no existe");
  ServerEvent note{ServerEvent::Note{"nota"}};
  EXPECT_EQ(server_event_log_text(note), "host de streaming: nota");
  // What any peer can cause once per connection is folded in the log; what the user's own devices
  // do is written line by line.
  EXPECT_EQ(server_event_fold_kind(tls), std::optional<std::string>("host-tls"));
  // The kind leaves out the certificate's own digits, so rejections of different certificates
  // share one fold.
  EXPECT_EQ(server_event_fold_kind(rejected), std::optional<std::string>("host-certificate"));
  // Anyone may ask to have a paired client forgotten, again and again: one line per address.
  EXPECT_EQ(server_event_fold_kind(forget), std::optional<std::string>("host-forget 192.168.1.9"));
  for (const auto* event : {&repaired, &admission, &note}) EXPECT_EQ(server_event_fold_kind(*event), std::nullopt);
}

// Requests are folded per peer, an IPv6 one by its /64, unless they show a paired certificate.
TEST(ServerEventFoldKind, RequestsFoldPerPeerUnlessTheyShowAPairedCertificate) {
  struct Case {
    const char* address;  // empty: no peer
    bool https, cert_paired;
    std::optional<std::string> kind;
  };
  // The first two rows differ only in the paired flag, which alone takes a request out of folding.
  // An IPv4-mapped address gets the same kind as its plain IPv4 form. fd00::1:2:3:4 and fd00::9
  // share their first four groups and so one kind, while fd00:0:0:1::9 differs in the fourth group
  // and gets its own.
  const Case cases[] = {
      {"10.0.0.5", true, true, std::nullopt},
      {"10.0.0.5", true, false, "host-request 10.0.0.5"},
      {"10.0.0.5", false, false, "host-request 10.0.0.5"},
      {"::ffff:10.0.0.5", false, false, "host-request 10.0.0.5"},
      {"fd00::1:2:3:4", false, false, "host-request fd00::/64"},
      {"fd00::9", true, false, "host-request fd00::/64"},
      {"fd00:0:0:1::9", false, false, "host-request fd00:0:0:1::/64"},
      {"", false, false, "host-request ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} https={} paired={}", c.address, c.https, c.cert_paired));
    std::optional<asio::ip::tcp::endpoint> peer;
    // make_address throws on an empty string, so the last row leaves the peer unset and expects
    // the kind with a question mark.
    if (*c.address) peer.emplace(asio::ip::make_address(c.address), 51234);
    ServerEvent served{
        ServerEvent::RequestServed{"/serverinfo", std::nullopt, peer, 10, 200, c.https, c.https, c.cert_paired}};
    EXPECT_EQ(server_event_fold_kind(served), c.kind);
  }
}

}  // namespace
}  // namespace larkspool::stream_host::testing
