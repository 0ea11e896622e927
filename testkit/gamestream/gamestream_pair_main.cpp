// A GameStream client that pairs once with a host on loopback, for runs by hand and for the page's
// browser tests: a new key and certificate each run, from the source address asked for.
//   gamestream-pair --port P [--from A] [--uniqueid U] [--name N] [--larkid K]
//                   (--pin PIN | --code) [--on-mismatch go-on|unpair|stop] [--keep PREFIX]
// --keep writes the client's certificate and key to PREFIX.crt and PREFIX.key once paired, so its
// pairing can be tried later (curl --cert PREFIX.crt --key PREFIX.key).
// One line per stage on standard output; exit 0 once paired, 1 when not, 2 for bad arguments.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testkit/gamestream/gamestream_client.h"

using namespace larkspool::testkit;

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool code = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--code") {
      code = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      args[std::string(arg.substr(2))] = argv[++i];
    } else {
      std::fprintf(stderr, "gamestream-pair: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!args.contains("port") || (!code && !args.contains("pin"))) {
    std::fprintf(stderr, "gamestream-pair: --port and --pin (or --code) are needed\n");
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::stoul(args["port"]));
  auto client = GameStreamClient::create(args.contains("uniqueid") ? args["uniqueid"] : "0123456789ABCDEF",
                                         args.contains("name") ? args["name"] : "client");
  if (!client) {
    std::fprintf(stderr, "gamestream-pair: %s\n", client.error().detail.c_str());
    return 2;
  }
  if (args.contains("from")) client->set_source_address(asio::ip::make_address(args["from"]));
  std::map<std::string, std::string> extra;
  if (args.contains("larkid")) extra["larkid"] = args["larkid"];
  client->set_pair_parameters(std::move(extra));
  auto mismatch = args.contains("on-mismatch") ? args["on-mismatch"] : "go-on";
  client->set_on_mismatch(mismatch == "unpair" ? OnMismatch::Unpair
                          : mismatch == "stop" ? OnMismatch::Stop
                                               : OnMismatch::GoOn);
  std::printf("asking %s\n", args.contains("from") ? args["from"].c_str() : "127.0.0.1");
  std::fflush(stdout);
  auto attempt = client->start_pairing(port, code ? PairMode::ConfirmationCode : PairMode::Pin,
                                       code ? std::string() : args["pin"]);
  if (!attempt) {
    std::printf("%s\n", attempt.error().detail.c_str());
    return 1;
  }
  std::printf("getservercert: 200 rebound=%d%s\n", attempt->rebound ? 1 : 0,
              code ? fmt::format(" code={}", attempt->pin).c_str() : "");
  std::fflush(stdout);
  auto outcome = client->finish_pairing(port, *attempt);
  std::printf("%s: %d %s paired=%d host_verified=%d\n", outcome.stage.c_str(), outcome.status.code,
              outcome.status.message.value_or("").c_str(), outcome.paired ? 1 : 0, outcome.host_verified ? 1 : 0);
  if (outcome.paired) {
    auto applist = client->https_get(static_cast<std::uint16_t>(port + 1), "/applist");
    std::printf("applist over https: %s\n", applist ? "answered" : applist.error().detail.c_str());
    if (args.contains("keep")) {
      auto kept = client->write_pem_files(args["keep"] + ".crt", args["keep"] + ".key");
      std::printf("kept: %s\n", kept ? (args["keep"] + ".crt, .key").c_str() : kept.error().detail.c_str());
    }
  }
  return outcome.paired ? 0 : 1;
}
