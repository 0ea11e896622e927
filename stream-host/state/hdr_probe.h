// Whether an HDR picture can be streamed, as the capture probe last found it.
#pragma once

#include <string>
#include <variant>

namespace larkspool::stream_host {

struct HdrProbe {
  struct AlreadyOn {
    std::string device;
    bool operator==(const AlreadyOn&) const = default;
  };
  struct WillSwitchOn {
    std::string device;
    bool operator==(const WillSwitchOn&) const = default;
  };
  struct VirtualDisplay {
    bool operator==(const VirtualDisplay&) const = default;
  };
  struct NoHdr {
    std::string reason;
    bool operator==(const NoHdr&) const = default;
  };
  std::variant<AlreadyOn, WillSwitchOn, VirtualDisplay, NoHdr> outcome;
  bool ten_bit_encoder = false;

  // HDR is offered to clients.
  bool announced() const { return ten_bit_encoder && !std::holds_alternative<NoHdr>(outcome); }
  bool operator==(const HdrProbe&) const = default;
};

}  // namespace larkspool::stream_host
