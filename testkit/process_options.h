// The start of a test program or a test tool: reads the environment once for the settings a
// library keeps for the whole process (the data folder's places for the program's log), as the
// program's start does. Code under test is handed its own places and options instead: a folder of
// the test's own, or those the environment names.
#pragma once

#include "platform/options.h"

namespace larkspool::testkit {

void adopt_environment();

// The platform options this process's environment names, read afresh, with the emulated PC handed
// in where the test's variables name one (the program itself never reads them). A test program's
// start has put its private data and config folders there.
platform::PlatformOptions environment_platform_options();

}  // namespace larkspool::testkit
