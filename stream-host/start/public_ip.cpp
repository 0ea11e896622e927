// The public address lookup thread.
#include "stream-host/start/public_ip.h"

#include <cstdlib>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/cells.h"
#include "core/log.h"
#include "core/panic.h"
#include "platform/thread.h"
#include "stream-host/state/host_shared.h"

namespace larkspool::stream_host {

namespace {

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  if (text.starts_with("https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    url.host = std::string(authority.substr(0, colon));
    url.port = std::string(authority.substr(colon + 1));
  } else {
    url.host = std::string(authority);
    url.port = url.tls ? "443" : "80";
  }
  if (url.host.empty()) return std::nullopt;
  return url;
}

template <class Stream>
std::optional<std::string> get_body(Stream& stream, const Url& url) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: larkspool\r\n\r\n",
                                    url.target, url.host);
  asio::error_code ec;
  asio::write(stream, asio::buffer(request), ec);
  if (ec) return std::nullopt;
  std::string response;
  std::array<char, 1024> chunk;
  while (response.size() < 16384) {
    std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    response.append(chunk.data(), n);
    if (ec) break;
  }
  if (!response.starts_with("HTTP/1.1 200") && !response.starts_with("HTTP/1.0 200")) return std::nullopt;
  auto body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return std::string(core::trim_unicode_space(std::string_view(response).substr(body + 4)));
}

// Sleeps in short steps so the thread ends soon after the host is gone.
void sleep_while_alive(const std::weak_ptr<HostShared>& host, std::chrono::seconds total) {
  auto deadline = std::chrono::steady_clock::now() + total;
  while (!host.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::vector<std::string> public_ip_services() {
  std::vector<std::string> services;
  const char* configured = std::getenv("LARKSPOOL_PUBLIC_IP_URLS");
  if (configured == nullptr) return services;
  std::string_view text(configured);
  while (!text.empty()) {
    auto space = text.find(' ');
    auto piece = text.substr(0, space);
    if (!piece.empty()) services.emplace_back(piece);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return services;
}

std::optional<std::string> fetch_public_ip_text(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  auto endpoints = resolver.resolve(url->host, url->port, ec);
  if (ec) return std::nullopt;
  if (!url->tls) {
    asio::ip::tcp::socket socket(io);
    asio::connect(socket, endpoints, ec);
    if (ec) return std::nullopt;
    return get_body(socket, *url);
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths(ec);
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
  asio::connect(stream.lowest_layer(), endpoints, ec);
  if (ec) return std::nullopt;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  return get_body(stream, *url);
}

bool public_ip_lookup_once(const std::weak_ptr<HostShared>& weak, const std::vector<std::string>& services) {
  if (weak.expired()) return false;
  for (const auto& service : services) {
    auto text = fetch_public_ip_text(service);
    if (!text) continue;
    asio::error_code ec;
    auto address = asio::ip::make_address_v4(*text, ec);
    if (ec) continue;
    auto host = weak.lock();
    if (!host) return false;
    if (set_public_address(*host, address.to_string())) {
      core::log_line(fmt::format(
          "red: la dirección pública de esta casa es {} (los móviles emparejados la reciben solos para poder entrar "
          "desde fuera)",
          address.to_string()));
    }
    return true;
  }
  return !weak.expired();
}

bool start_public_ip_lookup(std::weak_ptr<HostShared> host) {
  try {
    std::thread([host = std::move(host)] {
      core::run_guarded([&] {
        platform::set_current_thread_name("larkspool-public-ip");
        auto services = public_ip_services();
        for (;;) {
          // Without configured services nobody is asked; the thread only waits for the host to go.
          if (!services.empty() && !public_ip_lookup_once(host, services)) return;
          sleep_while_alive(host, public_ip_interval);
          if (host.expired()) return;
        }
      });
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace larkspool::stream_host
