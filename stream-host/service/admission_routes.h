// Admission by a trusted device: it reads the devices waiting to be let in (/pending) and answers
// one (/decide).
#pragma once

#include <optional>

#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/nvhttp_router.h"

namespace larkspool::stream_host {

struct ServiceHost;

// /pending for a paired request; only trusted devices see the waiting request.
NvReply handle_pending(const ServiceHost& host, const CertDer& cert);
// /decide on either listener; only trusted paired devices may answer.
NvReply handle_decide(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert);

}  // namespace larkspool::stream_host
