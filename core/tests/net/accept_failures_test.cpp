// One log line per run of failed accepts.
#include "core/net/accept_failures.h"

#include <gtest/gtest.h>

#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

TEST(AcceptFailures, ARunOfFailuresIsLoggedOnce) {
  testkit::CapturedLog log;
  AcceptFailures failures("prueba", log.log());
  // Another line between failures must not make each of them a line of its own.
  for (int i = 0; i < 5; ++i) {
    failures.failed("Too many open files");
    log.log().line("otra cosa");
  }
  EXPECT_EQ(failures.run(), 5u);
  EXPECT_EQ(log.count("prueba: no se pudo aceptar una conexión (Too many open files); se sigue escuchando"), 1u);
  failures.accepted();
  EXPECT_EQ(failures.run(), 0u);
  failures.failed("Too many open files");
  EXPECT_EQ(log.count("prueba: no se pudo aceptar una conexión"), 2u);
}

}  // namespace
}  // namespace larkspool::core
