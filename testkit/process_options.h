// The start of a test program or a test tool: reads the environment once for the settings a
// library keeps for the whole process (the data folder's places, the platform layer's options), as
// the program's start does. Code under test is handed its own places and options instead.
#pragma once

namespace larkspool::testkit {

void adopt_environment();

}  // namespace larkspool::testkit
